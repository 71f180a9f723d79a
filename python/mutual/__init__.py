"""The mutual library from Python, through its C interface (ctypes; nothing to compile).

    import mutual
    window = mutual.Window()
    kiv = mutual.Exchange.kiv()
    kiv.start(window, 0x0400 + 60)
    kiv.open_udp(5000)
    kiv.send_req(mutual.ip_address("192.168.1.20"), mutual.port(6000), frame, retries=3, interval=2)
    delivery = kiv.take(window.get(timeout_ms=5000))

Every call of the library that fails raises MutualError with its status.
Deliveries are read on the thread that made the window. The library is
libmutual.so (mutual.dll on Windows), found through MUTUAL_LIBRARY, the
system's search path, or beside this package.
"""

import ctypes
import ctypes.util
import enum
import os
import socket
import struct
import sys
from typing import Callable, NamedTuple, Optional

__all__ = [
    "Status", "MutualError", "Window", "Message", "Delivery", "Exchange", "EventUdp", "EventSerial",
    "Counters", "TraceEvent", "DropReason", "Outcome", "DeliveryInfo", "kiv_checksum", "custom_checksum", "local_ip", "ip_address",
    "port", "set_serial_device_path", "WM_USER",
]

WM_USER = 0x0400


class Status(enum.IntEnum):
    OK = 0
    FAILED = 1
    NOT_OPEN = 2
    NOT_STARTED = 3
    TIMEOUT = 4
    NOT_SUPPORTED = 5
    BUSY = 6
    INVALID_ARGUMENT = -1
    NO_MEMORY = -2
    INTERNAL_ERROR = -3


class MutualError(Exception):
    """A call of the library answered a status other than OK."""

    def __init__(self, call: str, status: int):
        try:
            self.status = Status(status)
        except ValueError:
            self.status = status
        super().__init__(f"{call}: {self.status!r}")


class DropReason(enum.IntEnum):
    INVALID_LENGTH = 1
    OWN_DATAGRAM = 2
    TOO_LONG = 3
    SERIAL_BYTES = 4


_windows_32 = sys.platform == "win32" and ctypes.sizeof(ctypes.c_void_p) == 4
# The C interface is __stdcall on 32-bit Windows, the C convention elsewhere.
_FUNCTYPE = ctypes.WINFUNCTYPE if _windows_32 else ctypes.CFUNCTYPE


class _Packet(ctypes.Structure):
    _fields_ = [
        ("retries", ctypes.c_uint8), ("interval", ctypes.c_uint8), ("data", ctypes.POINTER(ctypes.c_uint8)),
        ("capacity", ctypes.c_uint16), ("length", ctypes.c_uint16), ("port", ctypes.c_uint16),
        ("ip", ctypes.c_uint32), ("reserved", ctypes.c_uint32),
    ]


class _Message(ctypes.Structure):
    _fields_ = [("message", ctypes.c_uint), ("wParam", ctypes.c_size_t), ("lParam", ctypes.c_ssize_t)]


class _TraceEvent(ctypes.Structure):
    _fields_ = [
        ("reason", ctypes.c_int), ("ip", ctypes.c_ulong), ("port", ctypes.c_ushort),
        ("data", ctypes.POINTER(ctypes.c_uint8)), ("length", ctypes.c_int),
    ]


_COUNTER_NAMES = [
    "udpFramesReceived", "udpFramesSent", "udpSendFailures", "serialFramesReceived", "serialFramesSent",
    "droppedInvalidLength", "droppedOwnDatagram", "droppedTooLong", "droppedSerialBytes",
    "acksSent", "acksWithheld",
    "requestsQueued", "requestsResent", "requestsAnswered", "requestsGivenUp",
    "postsRefused", "outcomesWaiting", "deepestQueue",
    "packetsMade", "packetsOut",
    "sendsRefused", "packetsRefused", "framesPastPeerLimit", "requestsPastPeerLimit", "serialWritesFailed",
    "allocationFailures", "logLinesLost", "logLinesOverLimit",
    "sendsRefusedNotStarted", "sendsRefusedTooLong", "sendsRefusedNoMemory", "sendsRefusedPeersBusy",
    "sendsRefusedQueueFull", "requestsClosed",
    "acksOnCommit", "deliveriesAwaitingCommit", "repeatsAwaitingCommit",
]


class Outcome(enum.IntEnum):
    """How one of the application's numbered requests ended (mutual/outcome.h)."""
    NONE = 0
    ANSWERED = 1
    GIVEN_UP = 2
    CLOSED = 3


class _DeliveryInfo(ctypes.Structure):
    _fields_ = [
        ("requestId", ctypes.c_uint32), ("outcome", ctypes.c_int), ("sends", ctypes.c_uint32),
        ("elapsedMs", ctypes.c_uint32), ("awaitingCommit", ctypes.c_int), ("repeat", ctypes.c_int),
    ]


class DeliveryInfo(NamedTuple):
    """What a delivery ends or awaits: the request number its send_request gave
    (0 for none), the Outcome, the sends and milliseconds it took; under
    acknowledgement on commit, whether it awaits commit and is a repeat."""
    request_id: int
    outcome: int
    sends: int
    elapsed_ms: int
    awaiting_commit: bool
    repeat: bool


class Counters(ctypes.Structure):
    """What an exchange object has done and refused (mutual/counters.h). The
    library fills as many fields as this struct has, so an older or newer
    library is safe."""

    _fields_ = [(name, ctypes.c_uint64) for name in _COUNTER_NAMES]

    def as_dict(self):
        return {name: getattr(self, name) for name in _COUNTER_NAMES}


_TraceCallback = _FUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(_TraceEvent))


def _library_path() -> str:
    named = os.environ.get("MUTUAL_LIBRARY")
    if named:
        return named
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                          "mutual.dll" if sys.platform == "win32" else "libmutual.so")
    if os.path.exists(beside):
        return beside
    return ctypes.util.find_library("mutual") or ("mutual.dll" if sys.platform == "win32" else "libmutual.so")


_lib = (ctypes.WinDLL if _windows_32 else ctypes.CDLL)(_library_path())

_P = ctypes.c_void_p
_SIGNATURES = {
    "mutual_window_create": [ctypes.POINTER(_P)],
    "mutual_window_destroy": [_P],
    "mutual_window_post": [_P, ctypes.c_uint, ctypes.c_size_t, ctypes.c_ssize_t],
    "mutual_window_get": [_P, ctypes.POINTER(_Message), ctypes.c_int],
    "mutual_set_serial_device_path": [ctypes.c_uint, ctypes.c_char_p],
    "mutual_get_local_ip": [ctypes.POINTER(ctypes.c_uint32)],
    "mutual_kiv_checksum": [ctypes.c_char_p, ctypes.POINTER(ctypes.c_ubyte)],
    "mutual_custom_checksum": [ctypes.c_char_p, ctypes.POINTER(ctypes.c_ubyte)],
    "mutual_kiv_create": [ctypes.POINTER(_P)],
    "mutual_custom_create": [ctypes.c_ubyte, ctypes.POINTER(_P)],
    "mutual_exchange_destroy": [_P],
    "mutual_exchange_start": [_P, _P, ctypes.c_uint],
    "mutual_exchange_close": [_P],
    "mutual_exchange_is_started": [_P, ctypes.POINTER(ctypes.c_int)],
    "mutual_exchange_open_udp": [_P, ctypes.c_ushort],
    "mutual_exchange_close_udp": [_P],
    "mutual_exchange_is_udp_open": [_P, ctypes.POINTER(ctypes.c_int)],
    "mutual_exchange_open_serial": [_P, ctypes.c_uint, ctypes.c_uint],
    "mutual_exchange_close_serial": [_P],
    "mutual_exchange_is_serial_open": [_P, ctypes.POINTER(ctypes.c_int)],
    "mutual_exchange_get_serial_id": [_P, ctypes.POINTER(ctypes.c_ubyte)],
    "mutual_exchange_get_protocol_type": [_P, ctypes.POINTER(ctypes.c_ubyte)],
    "mutual_exchange_send_req": [_P, ctypes.c_uint32, ctypes.c_uint16, ctypes.c_char_p, ctypes.c_uint16,
                                 ctypes.c_uint8, ctypes.c_uint8],
    "mutual_exchange_send_rsp": [_P, ctypes.c_uint32, ctypes.c_uint16, ctypes.c_char_p, ctypes.c_uint16],
    "mutual_exchange_recover_packet": [_P, _P],
    "mutual_exchange_send_request": [_P, ctypes.c_uint32, ctypes.c_uint16, ctypes.c_char_p, ctypes.c_uint16,
                                     ctypes.c_uint8, ctypes.c_uint8, ctypes.POINTER(ctypes.c_uint32)],
    "mutual_exchange_get_delivery_info": [_P, _P, ctypes.POINTER(_DeliveryInfo), ctypes.c_size_t],
    "mutual_exchange_set_queue_limit": [_P, ctypes.c_size_t],
    "mutual_exchange_set_ack_on_commit": [_P, ctypes.c_int],
    "mutual_exchange_commit_packet": [_P, _P],
    "mutual_exchange_get_counters": [_P, ctypes.POINTER(Counters), ctypes.c_size_t],
    "mutual_exchange_set_trace_hook": [_P, _TraceCallback, _P],
    "mutual_event_udp_create": [ctypes.POINTER(_P)],
    "mutual_event_udp_destroy": [_P],
    "mutual_event_udp_open": [_P, ctypes.c_ushort, _P, ctypes.c_uint],
    "mutual_event_udp_close": [_P],
    "mutual_event_udp_is_open": [_P, ctypes.POINTER(ctypes.c_int)],
    "mutual_event_udp_get_socket": [_P, ctypes.POINTER(ctypes.c_uint)],
    "mutual_event_serial_create": [ctypes.POINTER(_P)],
    "mutual_event_serial_destroy": [_P],
    "mutual_event_serial_open": [_P, ctypes.c_ubyte, ctypes.c_uint, _P, ctypes.c_uint],
    "mutual_event_serial_close": [_P],
    "mutual_event_serial_is_open": [_P, ctypes.POINTER(ctypes.c_int)],
    "mutual_event_serial_send": [_P, ctypes.c_char_p, ctypes.c_int],
    "mutual_event_serial_get_serial_id": [_P, ctypes.POINTER(ctypes.c_ubyte)],
    "mutual_event_serial_recover_packet": [_P, _P],
}
for _name, _arguments in _SIGNATURES.items():
    _function = getattr(_lib, _name)
    _function.argtypes = _arguments
    _function.restype = ctypes.c_int


def _call(name: str, *arguments, allowed=(Status.OK,)) -> int:
    status = getattr(_lib, name)(*arguments)
    if status not in allowed:
        raise MutualError(name, status)
    return status


def _flag(name: str, handle) -> bool:
    value = ctypes.c_int()
    _call(name, handle, ctypes.byref(value))
    return value.value != 0


def _byte(name: str, handle) -> int:
    value = ctypes.c_ubyte()
    _call(name, handle, ctypes.byref(value))
    return value.value


def _handle(name: str, *arguments) -> ctypes.c_void_p:
    made = ctypes.c_void_p()
    _call(name, *arguments, ctypes.byref(made))
    return made


# ---- addresses and helpers ----

def ip_address(text: str) -> int:
    """An IPv4 address as a socket address, and a delivered packet, hold it."""
    return struct.unpack("=I", socket.inet_aton(text))[0]


def port(number: int) -> int:
    """A port number in network byte order, as a socket address holds it."""
    return socket.htons(number)


def local_ip() -> Optional[int]:
    """This host's first IPv4 address (network byte order), or None."""
    value = ctypes.c_uint32()
    status = _call("mutual_get_local_ip", ctypes.byref(value), allowed=(Status.OK, Status.FAILED))
    return value.value if status == Status.OK else None


def _checksum(name: str, frame: bytes, length_at: int) -> int:
    if len(frame) <= length_at or frame[length_at] > len(frame):
        raise ValueError("the frame is shorter than its length byte says")
    value = ctypes.c_ubyte()
    _call(name, bytes(frame), ctypes.byref(value))
    return value.value


def kiv_checksum(frame: bytes) -> int:
    """The Kiv checksum of a frame: bytes 0 to N-2 summed, N being byte 0."""
    return _checksum("mutual_kiv_checksum", frame, 0)


def custom_checksum(frame: bytes) -> int:
    """The custom checksum of a frame: bytes 1 to N-2 summed, N being byte 1."""
    return _checksum("mutual_custom_checksum", frame, 1)


def set_serial_device_path(com_number: int, path: Optional[str]) -> None:
    """Maps a COM number (1 to 255) to a device path; None removes the mapping."""
    _call("mutual_set_serial_device_path", com_number, path.encode() if path else None)


# ---- message windows ----

class Message(NamedTuple):
    message: int
    wparam: int
    lparam: int


class Delivery(NamedTuple):
    """A delivered packet, copied: kind 0 a received frame, 1 a request given up."""
    kind: int
    data: bytes
    ip: int
    port: int
    retries: int
    interval: int


class Window:
    """A message window of the library, owned by the thread that makes it."""

    def __init__(self):
        self._handle = _handle("mutual_window_create")

    @property
    def handle(self) -> ctypes.c_void_p:
        return self._handle

    def get(self, timeout_ms: int = -1) -> Optional[Message]:
        """The oldest message, waiting up to timeout_ms (negative: no limit); None on time-out."""
        taken = _Message()
        status = _call("mutual_window_get", self._handle, ctypes.byref(taken), timeout_ms,
                       allowed=(Status.OK, Status.TIMEOUT))
        if status == Status.TIMEOUT:
            return None
        return Message(taken.message, taken.wParam, taken.lParam)

    def post(self, message: int, wparam: int = 0, lparam: int = 0) -> None:
        _call("mutual_window_post", self._handle, message, wparam, lparam)

    def destroy(self) -> None:
        if self._handle:
            _call("mutual_window_destroy", self._handle)
            self._handle = ctypes.c_void_p()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.destroy()


def _copy(message: Message) -> Delivery:
    packet = ctypes.cast(ctypes.c_void_p(message.lparam), ctypes.POINTER(_Packet)).contents
    data = ctypes.string_at(packet.data, packet.length)
    return Delivery(message.wparam, data, packet.ip, packet.port, packet.retries, packet.interval)


# ---- exchange objects ----

class TraceEvent(NamedTuple):
    reason: int  # a DropReason
    ip: int
    port: int
    data: bytes


class Exchange:
    """An exchange object: Exchange.kiv() or Exchange.custom(protocol_type)."""

    def __init__(self, handle: ctypes.c_void_p):
        self._handle = handle
        self._trace = None  # keeps the callback alive while the library holds it

    @classmethod
    def kiv(cls) -> "Exchange":
        return cls(_handle("mutual_kiv_create"))

    @classmethod
    def custom(cls, protocol_type: int) -> "Exchange":
        return cls(_handle("mutual_custom_create", protocol_type))

    def start(self, window: Window, message: int) -> None:
        _call("mutual_exchange_start", self._handle, window.handle, message)

    def close(self) -> None:
        _call("mutual_exchange_close", self._handle)

    @property
    def is_started(self) -> bool:
        return _flag("mutual_exchange_is_started", self._handle)

    def open_udp(self, port_number: int) -> None:
        """Opens the UDP port (host byte order) on all local addresses."""
        _call("mutual_exchange_open_udp", self._handle, port_number)

    def close_udp(self) -> bool:
        """True if a socket was open."""
        return _call("mutual_exchange_close_udp", self._handle, allowed=(Status.OK, Status.NOT_OPEN)) == Status.OK

    @property
    def is_udp_open(self) -> bool:
        return _flag("mutual_exchange_is_udp_open", self._handle)

    def open_serial(self, com_number: int, baud_rate: int) -> None:
        """com_number 1 to 255: any other raises MutualError (INVALID_ARGUMENT), never cut to its low bits."""
        if not 1 <= com_number <= 255:
            raise MutualError("mutual_exchange_open_serial", Status.INVALID_ARGUMENT)
        _call("mutual_exchange_open_serial", self._handle, com_number, baud_rate)

    def close_serial(self) -> bool:
        """True if the COM port was open."""
        return _call("mutual_exchange_close_serial", self._handle,
                     allowed=(Status.OK, Status.NOT_OPEN)) == Status.OK

    @property
    def is_serial_open(self) -> bool:
        return _flag("mutual_exchange_is_serial_open", self._handle)

    @property
    def serial_id(self) -> int:
        return _byte("mutual_exchange_get_serial_id", self._handle)

    @property
    def protocol_type(self) -> int:
        return _byte("mutual_exchange_get_protocol_type", self._handle)

    def send_req(self, ip: int, peer_port: int, data: bytes, retries: int, interval: int) -> None:
        """Queues a request; ip and peer_port in network byte order (ip_address, port); ip 0 is the COM port."""
        _call("mutual_exchange_send_req", self._handle, ip, peer_port, bytes(data), len(data), retries, interval)

    def send_rsp(self, ip: int, peer_port: int, data: bytes) -> None:
        _call("mutual_exchange_send_rsp", self._handle, ip, peer_port, bytes(data), len(data))

    def send_request(self, ip: int, peer_port: int, data: bytes, retries: int, interval: int) -> int:
        """Queues a request and answers its number (0 for retries 0, which sends once); the delivery that
        ends it carries the number (delivery_info). Raises MutualError on refusal: NOT_STARTED (before
        start, after close), INVALID_ARGUMENT (1024 bytes or more, numbers out of range), BUSY (peer
        table full of busy channels, or the peer's queue at its set_queue_limit), NO_MEMORY."""
        for name, value, top in (("ip", ip, 0xFFFFFFFF), ("peer_port", peer_port, 0xFFFF), ("retries", retries, 255),
                                 ("interval", interval, 255), ("length", len(data), 1023)):
            if not 0 <= value <= top:
                raise MutualError(f"mutual_exchange_send_request ({name} {value})", Status.INVALID_ARGUMENT)
        number = ctypes.c_uint32(0)
        _call("mutual_exchange_send_request", self._handle, ip, peer_port, bytes(data), len(data), retries,
              interval, ctypes.byref(number))
        return number.value

    def delivery_info(self, message: Message) -> Optional[DeliveryInfo]:
        """What the delivery of message ends or awaits, read before its packet goes back (take or commit);
        None when this object did not deliver it or it was given back."""
        info = _DeliveryInfo()
        status = _call("mutual_exchange_get_delivery_info", self._handle, ctypes.c_void_p(message.lparam),
                       ctypes.byref(info), ctypes.sizeof(info), allowed=(Status.OK, Status.FAILED))
        if status != Status.OK:
            return None
        return DeliveryInfo(info.requestId, info.outcome, info.sends, info.elapsedMs, bool(info.awaitingCommit),
                            bool(info.repeat))

    def set_queue_limit(self, requests_per_peer: int) -> None:
        """The most requests one peer's queue holds; 0, the default, sets no bound."""
        if not 0 <= requests_per_peer <= (1 << (8 * ctypes.sizeof(ctypes.c_size_t))) - 1:
            raise MutualError("mutual_exchange_set_queue_limit", Status.INVALID_ARGUMENT)
        _call("mutual_exchange_set_queue_limit", self._handle, requests_per_peer)

    def set_ack_on_commit(self, on: bool) -> None:
        """On: a received request is acknowledged only when commit() takes its delivery."""
        _call("mutual_exchange_set_ack_on_commit", self._handle, 1 if on else 0)

    def commit(self, message: Message) -> Delivery:
        """Copies the delivery, acknowledges its request if it awaits commit, and gives the packet back."""
        delivery = _copy(message)
        _call("mutual_exchange_commit_packet", self._handle, ctypes.c_void_p(message.lparam))
        return delivery

    def take(self, message: Optional[Message]) -> Optional[Delivery]:
        """Copies a delivery out of its packet and gives the packet back; None for None."""
        if message is None:
            return None
        delivery = _copy(message)
        _call("mutual_exchange_recover_packet", self._handle, ctypes.c_void_p(message.lparam))
        return delivery

    def counters(self) -> Counters:
        counted = Counters()
        _call("mutual_exchange_get_counters", self._handle, ctypes.byref(counted), ctypes.sizeof(counted))
        return counted

    def set_trace(self, callback: Optional[Callable[[TraceEvent], None]]) -> None:
        """Calls callback, on the engine's threads, with every datagram or run of serial bytes dropped."""
        if callback is None:
            _call("mutual_exchange_set_trace_hook", self._handle, _TraceCallback(), None)
            self._trace = None
            return

        def forward(_context, event):
            dropped = event.contents
            callback(TraceEvent(dropped.reason, dropped.ip, dropped.port,
                                ctypes.string_at(dropped.data, dropped.length)))

        trace = _TraceCallback(forward)
        _call("mutual_exchange_set_trace_hook", self._handle, trace, None)
        self._trace = trace

    def destroy(self) -> None:
        """Closes and frees the object, with every packet it made."""
        if self._handle:
            _call("mutual_exchange_destroy", self._handle)
            self._handle = ctypes.c_void_p()
            self._trace = None

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.destroy()


# ---- raw ports ----

class EventUdp:
    """A UDP port whose read notifications go to a window; the host reads and writes the socket itself."""

    def __init__(self):
        self._handle = _handle("mutual_event_udp_create")

    def open(self, port_number: int, window: Window, message: int) -> None:
        _call("mutual_event_udp_open", self._handle, port_number, window.handle, message)

    def close(self) -> bool:
        return _call("mutual_event_udp_close", self._handle, allowed=(Status.OK, Status.NOT_OPEN)) == Status.OK

    @property
    def is_open(self) -> bool:
        return _flag("mutual_event_udp_is_open", self._handle)

    @property
    def socket(self) -> int:
        value = ctypes.c_uint()
        _call("mutual_event_udp_get_socket", self._handle, ctypes.byref(value))
        return value.value

    def destroy(self) -> None:
        if self._handle:
            _call("mutual_event_udp_destroy", self._handle)
            self._handle = ctypes.c_void_p()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.destroy()


class EventSerial:
    """A COM port whose length-prefixed frames are posted to a window."""

    def __init__(self):
        self._handle = _handle("mutual_event_serial_create")

    def open(self, com_number: int, baud_rate: int, window: Window, message: int) -> None:
        _call("mutual_event_serial_open", self._handle, com_number, baud_rate, window.handle, message)

    def close(self) -> bool:
        return _call("mutual_event_serial_close", self._handle, allowed=(Status.OK, Status.NOT_OPEN)) == Status.OK

    @property
    def is_open(self) -> bool:
        return _flag("mutual_event_serial_is_open", self._handle)

    @property
    def serial_id(self) -> int:
        return _byte("mutual_event_serial_get_serial_id", self._handle)

    def send(self, data: bytes) -> None:
        _call("mutual_event_serial_send", self._handle, bytes(data), len(data))

    def take(self, message: Optional[Message]) -> Optional[Delivery]:
        if message is None:
            return None
        delivery = _copy(message)
        _call("mutual_event_serial_recover_packet", self._handle, ctypes.c_void_p(message.lparam))
        return delivery

    def destroy(self) -> None:
        if self._handle:
            _call("mutual_event_serial_destroy", self._handle)
            self._handle = ctypes.c_void_p()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.destroy()
