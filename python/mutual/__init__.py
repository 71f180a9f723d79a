"""The mutual library from Python, through its C interface (ctypes; nothing to compile).

    import mutual
    window = mutual.Window()
    kiv = mutual.Exchange.kiv()
    kiv.start(window, 0x0400 + 60)
    kiv.open_udp(5000)
    kiv.send_req(mutual.ip_address("192.168.1.20"), mutual.port(6000), frame, retries=3, interval=2)
    delivery = kiv.take(window.get(timeout_ms=5000))

Every call of the library that fails raises MutualError with its status;
a number that the C type would not hold (a length past 65,535, a port past
65,535, a byte past 255) raises ValueError before anything is passed on.
Deliveries are read on the thread that made the window. After destroy, every
call of the object raises MutualError (INVALID_ARGUMENT), from any thread.

The library is libmutual.so (mutual.dll on Windows), the file
MUTUAL_LIBRARY names if it is set, else the first found of: beside this package; the library folder
of the install prefix this Python runs from; the system's search
(ctypes.util.find_library); the libdir pkg-config gives for mutual. The
ImportError says each place it looked.
"""

import ctypes
import ctypes.util
import enum
import os
import shutil
import socket
import struct
import subprocess
import sys
import threading
from typing import Callable, List, NamedTuple, Optional

__all__ = [
    "Status", "MutualError", "Window", "Message", "Delivery", "DeliveryKind", "Exchange", "EventUdp", "EventSerial",
    "Counters", "TraceEvent", "DropReason", "Outcome", "DeliveryInfo", "kiv_checksum", "custom_checksum", "local_ip",
    "ip_address",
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


_FILE_NAME = "mutual.dll" if sys.platform == "win32" else "libmutual.so"


def _pkg_config_libdir() -> Optional[str]:
    if shutil.which("pkg-config") is None:
        return None
    try:
        found = subprocess.run(["pkg-config", "--variable=libdir", "mutual"], capture_output=True, text=True,
                               timeout=10, check=False)
    except (OSError, subprocess.SubprocessError):
        return None
    return found.stdout.strip() or None if found.returncode == 0 else None


def _candidates():
    """(where, what to load) in the order they are tried; what is None where nothing was found."""
    named = os.environ.get("MUTUAL_LIBRARY")
    if named:
        # Named: that file and no other.
        yield "MUTUAL_LIBRARY", named
        return
    yield "MUTUAL_LIBRARY", None
    yield "beside the package", os.path.join(os.path.dirname(os.path.abspath(__file__)), _FILE_NAME)
    for prefix in dict.fromkeys([sys.prefix, sys.base_prefix]):
        for folder in ("lib", os.path.join("lib", "x86_64-linux-gnu"), "bin"):
            yield f"the prefix {prefix}", os.path.join(prefix, folder, _FILE_NAME)
    yield "the system's search (find_library)", ctypes.util.find_library("mutual")
    libdir = _pkg_config_libdir()
    yield "pkg-config's libdir", os.path.join(libdir, _FILE_NAME) if libdir else None


def _load_library():
    loader = ctypes.WinDLL if _windows_32 else ctypes.CDLL
    looked = []
    for where, path in _candidates():
        if not path:
            looked.append(f"{where}: none")
            continue
        # A bare name from find_library is the loader's to find; a path must be there.
        if os.sep in path and not os.path.exists(path):
            looked.append(f"{where}: no {path}")
            continue
        if os.sep in path:
            path = os.path.abspath(path)
        try:
            return loader(path)
        except OSError as error:
            looked.append(f"{where}: {path}: {error}")
    raise ImportError(f"the mutual library ({_FILE_NAME}) was not found; looked at:\n  " + "\n  ".join(looked))


_lib = _load_library()

_P = ctypes.c_void_p
_SIGNATURES = {
    "mutual_window_create": [ctypes.POINTER(_P)],
    "mutual_window_destroy": [_P],
    "mutual_window_post": [_P, ctypes.c_uint, ctypes.c_size_t, ctypes.c_ssize_t],
    "mutual_window_get": [_P, ctypes.POINTER(_Message), ctypes.c_int],
    "mutual_window_get_all": [_P, ctypes.POINTER(_Message), ctypes.c_uint, ctypes.POINTER(ctypes.c_uint), ctypes.c_int],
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
    "mutual_exchange_set_receive_workers": [_P, ctypes.c_uint],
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


def _in_range(what: str, value: int, low: int, high: int) -> int:
    """value, once it is an integer from low to high; ValueError before any ctypes narrowing."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"{what} {value} lies outside {low} to {high}")
    return value


def _byte_range(what: str, value: int) -> int:
    return _in_range(what, value, 0, 0xFF)


def _u16(what: str, value: int) -> int:
    return _in_range(what, value, 0, 0xFFFF)


def _u32(what: str, value: int) -> int:
    return _in_range(what, value, 0, 0xFFFFFFFF)


_INT_MIN, _INT_MAX = -(1 << 31), (1 << 31) - 1
_SIZE_MAX = (1 << (8 * ctypes.sizeof(ctypes.c_size_t))) - 1
_SSIZE_MIN, _SSIZE_MAX = -(1 << (8 * ctypes.sizeof(ctypes.c_ssize_t) - 1)), (1 << (8 * ctypes.sizeof(ctypes.c_ssize_t) - 1)) - 1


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
    _call("mutual_set_serial_device_path", _u32("COM number", com_number), os.fsencode(path) if path else None)


# ---- message windows ----

class Message(NamedTuple):
    message: int
    wparam: int
    lparam: int


class DeliveryKind(enum.IntEnum):
    """What a delivery is (its wParam)."""
    RECEIVED = 0  # a frame that came in
    GIVEN_UP = 1  # a request whose retries were spent


class Delivery(NamedTuple):
    """A delivered packet, copied."""
    kind: DeliveryKind
    data: bytes
    ip: int
    port: int
    retries: int
    interval: int


class _Object:
    """What the library's objects share: the handle, its checks, destroy and the with-statement."""

    _DESTROY = ""

    def __init__(self, handle: ctypes.c_void_p):
        self._handle = _Handle(handle)

    def _call(self, name: str, *arguments, allowed=(Status.OK,)) -> int:
        return _call(name, self._handle.get(name), *arguments, allowed=allowed)

    def _flag(self, name: str) -> bool:
        return _flag(name, self._handle.get(name))

    def _byte(self, name: str) -> int:
        return _byte(name, self._handle.get(name))

    def destroy(self) -> None:
        """Frees the object; a second destroy does nothing, and later calls raise."""
        handle = self._handle.take()
        if handle is not None:
            _call(self._DESTROY, handle)
            self._destroyed()

    def _destroyed(self) -> None:
        pass

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.destroy()


class Window(_Object):
    """A message window of the library, owned by the thread that makes it."""

    _DESTROY = "mutual_window_destroy"

    def __init__(self):
        super().__init__(_handle("mutual_window_create"))

    @property
    def handle(self) -> ctypes.c_void_p:
        return self._handle.get("window")

    def get(self, timeout_ms: int = -1) -> Optional[Message]:
        """The oldest message, waiting up to timeout_ms (negative: no limit); None on time-out.
        MutualError (FAILED) on any thread but the one that made the window."""
        taken = _Message()
        status = self._call("mutual_window_get", ctypes.byref(taken),
                            _in_range("timeout_ms", timeout_ms, _INT_MIN, _INT_MAX),
                            allowed=(Status.OK, Status.TIMEOUT))
        if status == Status.TIMEOUT:
            return None
        return Message(taken.message, taken.wParam, taken.lParam)

    def get_all(self, timeout_ms: int = -1, most: int = 256) -> List[Message]:
        """Every queued message, up to most, oldest first: waits up to timeout_ms for the first
        (negative: no limit), then takes what else waits; [] on time-out."""
        most = _in_range("most", most, 1, 0xFFFFFFFF)
        taken = (_Message * most)()
        count = ctypes.c_uint()
        status = self._call("mutual_window_get_all", taken, most, ctypes.byref(count),
                            _in_range("timeout_ms", timeout_ms, _INT_MIN, _INT_MAX),
                            allowed=(Status.OK, Status.TIMEOUT))
        if status == Status.TIMEOUT:
            return []
        return [Message(m.message, m.wParam, m.lParam) for m in taken[:count.value]]

    def post(self, message: int, wparam: int = 0, lparam: int = 0) -> None:
        self._call("mutual_window_post", _u32("message", message), _in_range("wparam", wparam, 0, _SIZE_MAX),
                   _in_range("lparam", lparam, _SSIZE_MIN, _SSIZE_MAX))


def _copy(message: Message) -> Delivery:
    packet = ctypes.cast(ctypes.c_void_p(message.lparam), ctypes.POINTER(_Packet)).contents
    data = ctypes.string_at(packet.data, packet.length)
    return Delivery(DeliveryKind(message.wparam), data, packet.ip, packet.port, packet.retries, packet.interval)


class _Handle:
    """An object's handle, taken away once by destroy while other threads may still call: a call
    that read it before sees the library refuse it (the library checks every handle), one after
    raises at once."""

    def __init__(self, value: ctypes.c_void_p):
        self._value = value
        self._lock = threading.Lock()

    def get(self, call: str) -> ctypes.c_void_p:
        value = self._value
        if not value:
            raise MutualError(call + " (destroyed)", Status.INVALID_ARGUMENT)
        return value

    def take(self) -> Optional[ctypes.c_void_p]:
        with self._lock:
            value, self._value = self._value, ctypes.c_void_p()
        return value if value else None


# ---- exchange objects ----

class TraceEvent(NamedTuple):
    reason: int  # a DropReason
    ip: int
    port: int
    data: bytes


# The C interface takes no longer frame (it answers INVALID_ARGUMENT past 1,023).
_LONGEST_LENGTH = 0xFFFF


def _frame(data) -> bytes:
    frame = bytes(data)
    if len(frame) > _LONGEST_LENGTH:
        raise ValueError(f"a frame of {len(frame)} bytes: the length field holds at most {_LONGEST_LENGTH}")
    return frame


class Exchange(_Object):
    """An exchange object: Exchange.kiv() or Exchange.custom(protocol_type)."""

    _DESTROY = "mutual_exchange_destroy"

    def __init__(self, handle: ctypes.c_void_p):
        super().__init__(handle)
        self._trace = None  # keeps the callback alive while the library holds it
        self._message = None  # the message number of deliveries, once started

    @classmethod
    def kiv(cls) -> "Exchange":
        return cls(_handle("mutual_kiv_create"))

    @classmethod
    def custom(cls, protocol_type: int) -> "Exchange":
        return cls(_handle("mutual_custom_create", _byte_range("protocol type", protocol_type)))

    def start(self, window: Window, message: int) -> None:
        """Deliveries go to window as message; MutualError (FAILED) for a window that does not exist."""
        self._call("mutual_exchange_start", window.handle, _u32("message", message))
        self._message = message

    def close(self) -> None:
        self._call("mutual_exchange_close")

    @property
    def is_started(self) -> bool:
        return self._flag("mutual_exchange_is_started")

    def open_udp(self, port_number: int) -> None:
        """Opens the UDP port (host byte order) on all local addresses."""
        self._call("mutual_exchange_open_udp", _u16("port", port_number))

    def close_udp(self) -> bool:
        """True if a socket was open."""
        return self._call("mutual_exchange_close_udp", allowed=(Status.OK, Status.NOT_OPEN)) == Status.OK

    @property
    def is_udp_open(self) -> bool:
        return self._flag("mutual_exchange_is_udp_open")

    def open_serial(self, com_number: int, baud_rate: int) -> None:
        """com_number 1 to 255: any other raises MutualError (INVALID_ARGUMENT), never cut to its low bits."""
        if isinstance(com_number, int) and not 1 <= com_number <= 255:
            raise MutualError("mutual_exchange_open_serial", Status.INVALID_ARGUMENT)
        self._call("mutual_exchange_open_serial", _u32("COM number", com_number), _u32("baud rate", baud_rate))

    def close_serial(self) -> bool:
        """True if the COM port was open."""
        return self._call("mutual_exchange_close_serial", allowed=(Status.OK, Status.NOT_OPEN)) == Status.OK

    @property
    def is_serial_open(self) -> bool:
        return self._flag("mutual_exchange_is_serial_open")

    @property
    def serial_id(self) -> int:
        return self._byte("mutual_exchange_get_serial_id")

    @property
    def protocol_type(self) -> int:
        return self._byte("mutual_exchange_get_protocol_type")

    def send_req(self, ip: int, peer_port: int, data: bytes, retries: int, interval: int) -> None:
        """Queues a request; ip and peer_port in network byte order (ip_address, port); ip 0 is the COM port."""
        frame = _frame(data)
        self._call("mutual_exchange_send_req", _u32("ip", ip), _u16("port", peer_port), frame, len(frame),
                   _byte_range("retries", retries), _byte_range("interval", interval))

    def send_rsp(self, ip: int, peer_port: int, data: bytes) -> None:
        frame = _frame(data)
        self._call("mutual_exchange_send_rsp", _u32("ip", ip), _u16("port", peer_port), frame, len(frame))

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
        self._call("mutual_exchange_send_request", ip, peer_port, bytes(data), len(data), retries, interval,
                   ctypes.byref(number))
        return number.value

    def delivery_info(self, message: Message) -> Optional[DeliveryInfo]:
        """What the delivery of message ends or awaits, read before its packet goes back (take or commit);
        None when this object did not deliver it or it was given back."""
        info = _DeliveryInfo()
        status = self._call("mutual_exchange_get_delivery_info", ctypes.c_void_p(message.lparam),
                            ctypes.byref(info), ctypes.sizeof(info), allowed=(Status.OK, Status.FAILED))
        if status != Status.OK:
            return None
        return DeliveryInfo(info.requestId, info.outcome, info.sends, info.elapsedMs, bool(info.awaitingCommit),
                            bool(info.repeat))

    def set_queue_limit(self, requests_per_peer: int) -> None:
        """The most requests one peer's queue holds; 0, the default, sets no bound."""
        if not 0 <= requests_per_peer <= (1 << (8 * ctypes.sizeof(ctypes.c_size_t))) - 1:
            raise MutualError("mutual_exchange_set_queue_limit", Status.INVALID_ARGUMENT)
        self._call("mutual_exchange_set_queue_limit", requests_per_peer)

    def set_receive_workers(self, count: int) -> None:
        """count receive threads on the one UDP port, each peer always served by the same one; 1, the
        default, is one engine thread. Before start. Raises MutualError: NOT_SUPPORTED for more than 1
        where the system cannot steer senders (only Linux can), BUSY while started."""
        if not 1 <= count <= 64:
            raise MutualError("mutual_exchange_set_receive_workers", Status.INVALID_ARGUMENT)
        self._call("mutual_exchange_set_receive_workers", count)

    def set_ack_on_commit(self, on: bool) -> None:
        """On: a received request is acknowledged only when commit() takes its delivery."""
        self._call("mutual_exchange_set_ack_on_commit", 1 if on else 0)

    def commit(self, message: Message) -> Delivery:
        """Copies the delivery, acknowledges its request if it awaits commit, and gives the packet back;
        ValueError, reading nothing, as take() for a message that is not a delivery this object holds."""
        handle = self._held(message, "commit")
        delivery = _copy(message)
        _call("mutual_exchange_commit_packet", handle, ctypes.c_void_p(message.lparam))
        return delivery

    def _held(self, message: Message, call: str) -> ctypes.c_void_p:
        """The handle, once message is a delivery of this object that the application still holds: its
        message number, a delivery's wParam, and a packet the library knows as delivered and not yet
        given back (asked of the library, which never reads a packet it does not know)."""
        if self._message is None or message.message != self._message or message.wparam not in (0, 1) \
                or not message.lparam:
            raise ValueError(f"message {message.message:#x} is not a delivery of this exchange object")
        handle = self._handle.get(call)
        info = _DeliveryInfo()
        status = _call("mutual_exchange_get_delivery_info", handle, ctypes.c_void_p(message.lparam),
                       ctypes.byref(info), ctypes.sizeof(info), allowed=(Status.OK, Status.FAILED))
        if status != Status.OK:
            raise ValueError(f"message {message.message:#x} holds no packet this exchange object delivered "
                             "(given back already, or never one)")
        return handle

    def take(self, message: Optional[Message]) -> Optional[Delivery]:
        """Copies a delivery out of its packet and gives the packet back; None for None. ValueError,
        reading nothing, for a message that is not a delivery this object holds (another message number,
        another kind, a packet taken already or never delivered)."""
        if message is None:
            return None
        handle = self._held(message, "take")
        delivery = _copy(message)
        _call("mutual_exchange_recover_packet", handle, ctypes.c_void_p(message.lparam))
        return delivery

    def counters(self) -> Counters:
        counted = Counters()
        self._call("mutual_exchange_get_counters", ctypes.byref(counted), ctypes.sizeof(counted))
        return counted

    def set_trace(self, callback: Optional[Callable[[TraceEvent], None]]) -> None:
        """Calls callback, on the engine's threads, with every datagram or run of serial bytes dropped."""
        if callback is None:
            self._call("mutual_exchange_set_trace_hook", _TraceCallback(), None)
            self._trace = None
            return

        def forward(_context, event):
            dropped = event.contents
            callback(TraceEvent(dropped.reason, dropped.ip, dropped.port,
                                ctypes.string_at(dropped.data, dropped.length)))

        trace = _TraceCallback(forward)
        self._call("mutual_exchange_set_trace_hook", trace, None)
        self._trace = trace

    def _destroyed(self) -> None:
        # The library is in no call of the callback once destroy returned.
        self._trace = None


# ---- raw ports ----

class EventUdp(_Object):
    """A UDP port whose read notifications go to a window; the host reads and writes the socket itself."""

    _DESTROY = "mutual_event_udp_destroy"

    def __init__(self):
        super().__init__(_handle("mutual_event_udp_create"))

    def open(self, port_number: int, window: Window, message: int) -> None:
        self._call("mutual_event_udp_open", _u16("port", port_number), window.handle, _u32("message", message))

    def close(self) -> bool:
        return self._call("mutual_event_udp_close", allowed=(Status.OK, Status.NOT_OPEN)) == Status.OK

    @property
    def is_open(self) -> bool:
        return self._flag("mutual_event_udp_is_open")

    @property
    def socket(self) -> int:
        value = ctypes.c_uint()
        self._call("mutual_event_udp_get_socket", ctypes.byref(value))
        return value.value


class EventSerial(_Object):
    """A COM port whose length-prefixed frames are posted to a window."""

    _DESTROY = "mutual_event_serial_destroy"

    def __init__(self):
        super().__init__(_handle("mutual_event_serial_create"))
        self._message = None

    def open(self, com_number: int, baud_rate: int, window: Window, message: int) -> None:
        self._call("mutual_event_serial_open", _byte_range("COM number", com_number), _u32("baud rate", baud_rate),
                   window.handle, _u32("message", message))
        self._message = message

    def close(self) -> bool:
        return self._call("mutual_event_serial_close", allowed=(Status.OK, Status.NOT_OPEN)) == Status.OK

    @property
    def is_open(self) -> bool:
        return self._flag("mutual_event_serial_is_open")

    @property
    def serial_id(self) -> int:
        return self._byte("mutual_event_serial_get_serial_id")

    def send(self, data: bytes) -> None:
        frame = bytes(data)
        self._call("mutual_event_serial_send", frame, _in_range("length", len(frame), 0, _INT_MAX))

    def take(self, message: Optional[Message]) -> Optional[Delivery]:
        """As Exchange.take, for the frames of this port."""
        if message is None:
            return None
        if self._message is None or message.message != self._message or not message.lparam:
            raise ValueError(f"message {message.message:#x} is not a delivery of this serial port")
        handle = self._handle.get("take")
        packet = ctypes.cast(ctypes.c_void_p(message.lparam), ctypes.POINTER(_Packet)).contents
        delivery = Delivery(DeliveryKind.RECEIVED, ctypes.string_at(packet.data, packet.length), packet.ip,
                            packet.port, packet.retries, packet.interval)
        _call("mutual_event_serial_recover_packet", handle, ctypes.c_void_p(message.lparam))
        return delivery
