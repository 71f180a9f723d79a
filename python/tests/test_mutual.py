"""The ctypes package against libmutual.so: exchanges over loopback UDP with
deliveries read through the library's message windows, the misuse errors,
the counters and the trace callback, the checks made before any ctypes
narrowing, destroy under other threads' calls, and where the library is found."""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import mutual

DELIVERY = mutual.WM_USER + 80
WAIT_MS = 10000
LOOPBACK = mutual.ip_address("127.0.0.1")


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def kiv_frame(length: int, command: int, fill: int = 0) -> bytes:
    frame = bytearray(length)
    frame[0] = length
    frame[6] = command
    for i in range(7, length - 1):
        frame[i] = (fill + i) & 0xFF
    frame[-1] = mutual.kiv_checksum(bytes(frame))
    return bytes(frame)


def wait_until(condition, timeout_s: float = WAIT_MS / 1000) -> bool:
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.01)
    return condition()


class Station:
    """A Kiv exchange started on a window of its own and on a UDP port."""

    def __init__(self, test: unittest.TestCase):
        self.window = mutual.Window()
        self.exchange = mutual.Exchange.kiv()
        self.port = free_port()
        self.exchange.start(self.window, DELIVERY)
        self.exchange.open_udp(self.port)
        test.addCleanup(self.window.destroy)
        test.addCleanup(self.exchange.destroy)

    def next_delivery(self):
        while True:
            message = self.window.get(WAIT_MS)
            if message is None or message.message == DELIVERY:
                return self.exchange.take(message)


class InTempFolder(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        previous = os.getcwd()
        os.chdir(folder.name)
        self.addCleanup(os.chdir, previous)


class ExchangeTest(InTempFolder):
    def test_a_request_reaches_the_device_and_its_acknowledgement_comes_back(self):
        host, device = Station(self), Station(self)
        request = kiv_frame(20, 0x07, fill=3)
        host.exchange.send_req(LOOPBACK, mutual.port(device.port), request, retries=3, interval=1)

        received = device.next_delivery()
        self.assertIsNotNone(received)
        self.assertIs(received.kind, mutual.DeliveryKind.RECEIVED)
        self.assertEqual(received.data, request)
        self.assertEqual(received.ip, LOOPBACK)
        self.assertEqual(received.port, mutual.port(host.port))

        answer = host.next_delivery()
        self.assertIsNotNone(answer)
        self.assertEqual(answer.kind, 0, "the acknowledgement answers the request")
        self.assertEqual(len(answer.data), 8)
        self.assertEqual(answer.data[6], 0x87)
        self.assertTrue(wait_until(lambda: host.exchange.counters().packetsOut == 0), "every packet is back")
        self.assertEqual(host.exchange.counters().requestsQueued, 1)

    def test_a_request_nobody_answers_is_given_up_with_its_retry_fields(self):
        host = Station(self)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as silent:
            silent.bind(("127.0.0.1", 0))
            request = kiv_frame(12, 0x21)
            host.exchange.send_req(LOOPBACK, mutual.port(silent.getsockname()[1]), request, retries=1, interval=1)
            given_up = host.next_delivery()
            silent.settimeout(WAIT_MS / 1000)
            self.assertEqual(silent.recv(64), request)
            self.assertEqual(silent.recv(64), request, "sent again once")
        self.assertIs(given_up.kind, mutual.DeliveryKind.GIVEN_UP)
        self.assertEqual((given_up.data, given_up.retries, given_up.interval), (request, 1, 1))

    def test_a_plain_socket_device_answers_and_the_answer_is_delivered(self):
        host = Station(self)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as device:
            device.bind(("127.0.0.1", 0))
            device.settimeout(WAIT_MS / 1000)
            request = kiv_frame(10, 0x15)
            host.exchange.send_req(LOOPBACK, mutual.port(device.getsockname()[1]), request, retries=2, interval=1)
            data, sender = device.recvfrom(64)
            self.assertEqual(data, request)
            response = kiv_frame(10, 0x95, fill=9)
            device.sendto(response, sender)
            delivered = host.next_delivery()
        self.assertEqual((delivered.kind, delivered.data), (0, response))

    def test_a_numbered_request_ends_once_with_its_outcome_and_sends_are_refused_with_their_status(self):
        host, device = Station(self), Station(self)
        request = kiv_frame(12, 0x07, fill=4)
        number = host.exchange.send_request(LOOPBACK, mutual.port(device.port), request, retries=3, interval=1)
        self.assertNotEqual(number, 0)
        self.assertIsNotNone(device.next_delivery())
        while True:
            message = host.window.get(WAIT_MS)
            self.assertIsNotNone(message)
            if message.message == DELIVERY:
                break
        info = host.exchange.delivery_info(message)
        self.assertEqual((info.request_id, info.outcome, info.sends), (number, mutual.Outcome.ANSWERED, 1))
        host.exchange.take(message)
        self.assertIsNone(host.exchange.delivery_info(message), "given back")

        host.exchange.set_queue_limit(1)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as silent:
            silent.bind(("127.0.0.1", 0))
            peer = mutual.port(silent.getsockname()[1])
            host.exchange.send_request(LOOPBACK, peer, request, retries=5, interval=9)
            with self.assertRaises(mutual.MutualError) as raised:
                host.exchange.send_request(LOOPBACK, peer, request, retries=5, interval=9)
            self.assertEqual(raised.exception.status, mutual.Status.BUSY)
            for bad in ({"retries": 256, "interval": 1}, {"retries": 1, "interval": -1}):
                with self.assertRaises(mutual.MutualError):
                    host.exchange.send_request(LOOPBACK, peer, request, **bad)
            host.exchange.close()
            with self.assertRaises(mutual.MutualError) as raised:
                host.exchange.send_request(LOOPBACK, peer, request, retries=1, interval=1)
            self.assertEqual(raised.exception.status, mutual.Status.NOT_STARTED)
        counters = host.exchange.counters()
        self.assertEqual((counters.sendsRefusedQueueFull, counters.requestsClosed, counters.sendsRefusedNotStarted),
                         (1, 1, 1))
        with self.assertRaises(mutual.MutualError) as raised:
            host.exchange.open_serial(257, 9600)
        self.assertEqual(raised.exception.status, mutual.Status.INVALID_ARGUMENT)

    def test_misuse_raises_with_the_status(self):
        window = mutual.Window()
        self.addCleanup(window.destroy)
        with mutual.Exchange.kiv() as kiv:
            with self.assertRaises(mutual.MutualError) as raised:
                kiv.send_rsp(LOOPBACK, mutual.port(9), b"\x02\x00")
            self.assertEqual(raised.exception.status, mutual.Status.NOT_STARTED)
            kiv.start(window, DELIVERY)
            with self.assertRaises(mutual.MutualError) as raised:
                kiv.send_rsp(LOOPBACK, mutual.port(9), bytes(1024))
            self.assertEqual(raised.exception.status, mutual.Status.INVALID_ARGUMENT)
            with self.assertRaises(mutual.MutualError) as raised:
                _ = kiv.protocol_type
            self.assertEqual(raised.exception.status, mutual.Status.NOT_SUPPORTED)
            self.assertFalse(kiv.close_udp(), "nothing was open")
        with mutual.Exchange.custom(0xA5) as custom:
            self.assertEqual(custom.protocol_type, 0xA5)

    def test_receive_workers_are_set_before_start_and_serve_a_peer(self):
        window = mutual.Window()
        self.addCleanup(window.destroy)
        with mutual.Exchange.kiv() as kiv:
            with self.assertRaises(mutual.MutualError) as raised:
                kiv.set_receive_workers(0)
            self.assertEqual(raised.exception.status, mutual.Status.INVALID_ARGUMENT)
            kiv.set_receive_workers(3)
            kiv.start(window, DELIVERY)
            with self.assertRaises(mutual.MutualError) as raised:
                kiv.set_receive_workers(1)
            self.assertEqual(raised.exception.status, mutual.Status.BUSY)
            port = free_port()
            kiv.open_udp(port)
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as peer:
                peer.settimeout(WAIT_MS / 1000)
                peer.sendto(kiv_frame(12, 0x07), ("127.0.0.1", port))
                self.assertEqual(peer.recv(64)[6], 0x87, "acknowledged from the object's port")
            message = window.get(WAIT_MS)
            self.assertEqual(kiv.take(message).data, kiv_frame(12, 0x07))

    def test_the_trace_callback_tells_each_dropped_datagram_until_it_is_taken_away(self):
        host = Station(self)
        seen = []
        host.exchange.set_trace(seen.append)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as peer:
            peer.sendto(b"\x30\x01\x02", ("127.0.0.1", host.port))
            self.assertTrue(wait_until(lambda: len(seen) == 1))
            host.exchange.set_trace(None)
            peer.sendto(b"\x30\x01\x02", ("127.0.0.1", host.port))
            self.assertTrue(wait_until(lambda: host.exchange.counters().droppedInvalidLength == 2))
        self.assertEqual(len(seen), 1)
        self.assertEqual(seen[0].reason, mutual.DropReason.INVALID_LENGTH)
        self.assertEqual(seen[0].data, b"\x30\x01\x02")


COUNTERS_H = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "include", "mutual", "counters.h")


class EdgeTest(InTempFolder):
    def test_numbers_the_c_types_would_wrap_are_refused_before_the_call(self):
        host = Station(self)
        peer = mutual.port(9)
        # Each would have gone out wrapped: 65,536 bytes as an empty frame, 65,548 as 12.
        for call in (lambda: host.exchange.send_req(LOOPBACK, peer, bytes(65536), 1, 1),
                     lambda: host.exchange.send_req(LOOPBACK, peer, bytes(65548), 1, 1),
                     lambda: host.exchange.send_rsp(LOOPBACK, peer, bytes(65536)),
                     lambda: host.exchange.send_req(LOOPBACK, peer, b"\x02\x00", 256, 1),
                     lambda: host.exchange.send_req(LOOPBACK, peer, b"\x02\x00", 1, -1),
                     lambda: host.exchange.send_req(1 << 32, peer, b"\x02\x00", 1, 1),
                     lambda: host.exchange.send_rsp(LOOPBACK, 65536, b"\x02\x00"),
                     lambda: host.exchange.open_udp(65536),
                     lambda: host.window.post(1 << 32),
                     lambda: host.window.get(1 << 31),
                     lambda: mutual.Exchange.custom(256)):
            with self.assertRaises(ValueError):
                call()
        self.assertEqual(host.exchange.counters().udpFramesSent, 0, "nothing went out")
        with self.assertRaises(mutual.MutualError) as raised:
            host.exchange.send_rsp(LOOPBACK, peer, bytes(1024))
        self.assertEqual(raised.exception.status, mutual.Status.INVALID_ARGUMENT, "the library's own limit")

    def test_take_reads_nothing_of_a_message_that_is_not_a_delivery(self):
        host = Station(self)
        for message in (mutual.Message(DELIVERY + 1, 0, 0xDEADBEEF), mutual.Message(DELIVERY, 7, 0xDEADBEEF),
                        mutual.Message(DELIVERY, 0, 0)):
            with self.assertRaises(ValueError):
                host.exchange.take(message)
        with self.assertRaises(ValueError):
            mutual.Exchange.kiv().take(mutual.Message(DELIVERY, 0, 0xDEADBEEF))  # not started: no delivery yet

    def test_a_packet_taken_twice_is_refused(self):
        host, device = Station(self), Station(self)
        host.exchange.send_rsp(LOOPBACK, mutual.port(device.port), kiv_frame(10, 0x15))
        message = device.window.get(WAIT_MS)
        self.assertIsNotNone(device.exchange.take(message))
        with self.assertRaises(ValueError):
            device.exchange.take(message)
        with self.assertRaises(ValueError):
            device.exchange.take(mutual.Message(message.message, 0, 0xDEADBEEF))  # the right number, no packet

    def test_destroy_while_other_threads_call_leaves_them_an_error(self):
        window = mutual.Window()
        self.addCleanup(window.destroy)
        for _ in range(10):
            kiv = mutual.Exchange.kiv()
            kiv.start(window, DELIVERY)
            started = threading.Barrier(4)
            unexpected = []

            def call():
                started.wait()
                try:
                    while True:
                        kiv.counters()
                        kiv.send_rsp(0, 0, b"\x02\x00")
                except mutual.MutualError as error:
                    if error.status != mutual.Status.INVALID_ARGUMENT:
                        unexpected.append(error)
                except Exception as error:  # pylint: disable=broad-except
                    unexpected.append(error)

            callers = [threading.Thread(target=call) for _ in range(3)]
            for caller in callers:
                caller.start()
            started.wait()
            time.sleep(0.01)
            kiv.destroy()
            kiv.destroy()
            for caller in callers:
                caller.join(WAIT_MS / 1000)
            self.assertEqual(unexpected, [])
            with self.assertRaises(mutual.MutualError):
                kiv.counters()

    def test_a_window_of_another_thread_is_refused_and_keeps_its_message(self):
        with mutual.Window() as window:
            window.post(DELIVERY, 5, 6)
            errors = []

            def foreign():
                try:
                    window.get(1000)
                except mutual.MutualError as error:
                    errors.append(error.status)
            thread = threading.Thread(target=foreign)
            thread.start()
            thread.join()
            self.assertEqual(errors, [mutual.Status.FAILED])
            self.assertEqual(window.get(WAIT_MS), (DELIVERY, 5, 6))

    def test_counters_name_every_field_of_counters_h_in_order(self):
        with open(COUNTERS_H, encoding="utf-8") as header:
            text = header.read()
        body = re.search(r"typedef struct MutualCounters \{(.*?)\} MutualCounters;", text, re.S).group(1)
        fields = re.findall(r"^\s*uint64_t\s+(\w+);", body, re.M)
        self.assertGreater(len(fields), 0)
        self.assertEqual([name for name, _ in mutual.Counters._fields_], fields)

    def test_the_library_is_the_one_the_setting_or_the_prefix_says(self):
        expected = os.environ.get("MUTUAL_EXPECT_LIBRARY_UNDER")
        if expected:
            self.assertTrue(os.path.realpath(mutual._lib._name).startswith(os.path.realpath(expected)),
                            mutual._lib._name)
        package = os.path.dirname(os.path.abspath(mutual.__file__))
        script = "import sys; sys.path.insert(0, sys.argv[1]); import mutual; print(mutual._lib._name)"
        with tempfile.TemporaryDirectory() as folder:
            copy = os.path.join(folder, "mutual")
            shutil.copytree(package, copy)
            shutil.copy(mutual._lib._name, os.path.join(copy, os.path.basename(mutual._FILE_NAME)))
            environment = {k: v for k, v in os.environ.items() if k != "MUTUAL_LIBRARY"}
            beside = subprocess.run([sys.executable, "-c", script, folder], capture_output=True, text=True,
                                    env=environment, check=True)
            self.assertEqual(beside.stdout.strip(), os.path.join(copy, mutual._FILE_NAME), "found beside the package")
        failed = subprocess.run([sys.executable, "-c", script, os.path.dirname(package)], capture_output=True,
                                text=True, env=dict(os.environ, MUTUAL_LIBRARY="/nowhere/libmutual.so"), check=False)
        self.assertNotEqual(failed.returncode, 0)
        self.assertIn("ImportError", failed.stderr)
        self.assertIn("MUTUAL_LIBRARY: no /nowhere/libmutual.so", failed.stderr)


class HelpersTest(unittest.TestCase):
    def test_checksums_and_addresses(self):
        frame = kiv_frame(9, 0x44, fill=1)
        self.assertEqual(mutual.kiv_checksum(frame), sum(frame[:-1]) & 0xFF)
        custom = bytes([0x55, 7, 0, 0x21, 0x05, 0x10, 0x55])
        self.assertEqual(mutual.custom_checksum(custom), sum(custom[1:6]) & 0xFF)
        with self.assertRaises(ValueError):
            mutual.kiv_checksum(b"\x09\x00")
        self.assertEqual(mutual.ip_address("127.0.0.1").to_bytes(4, "little"), bytes([127, 0, 0, 1]))
        self.assertEqual(mutual.port(0x1234).to_bytes(2, "little"), bytes([0x12, 0x34]))

    def test_a_window_times_out_and_carries_posts_in_order(self):
        with mutual.Window() as window:
            self.assertIsNone(window.get(20))
            window.post(DELIVERY, 1, -2)
            window.post(DELIVERY + 1, 3, 4)
            self.assertEqual(window.get(WAIT_MS), (DELIVERY, 1, -2))
            self.assertEqual(window.get(WAIT_MS), (DELIVERY + 1, 3, 4))

    def test_a_window_hands_over_what_is_queued_in_one_call(self):
        with mutual.Window() as window:
            self.assertEqual(window.get_all(20), [])
            for i in range(5):
                window.post(DELIVERY, i, -i)
            self.assertEqual(window.get_all(WAIT_MS, most=3), [(DELIVERY, i, -i) for i in range(3)])
            self.assertEqual(window.get_all(WAIT_MS), [(DELIVERY, i, -i) for i in range(3, 5)])


if __name__ == "__main__":
    unittest.main()
