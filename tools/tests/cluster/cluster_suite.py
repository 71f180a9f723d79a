#!/usr/bin/python3
"""mutual bridge on a real broker cluster, on loopback.

    cluster_suite.py MUTUAL nats|mosquitto [--seconds S]

nats: three NATS nodes (JetStream and MQTT on each), bridge A on n1 (then
n2), bridge B on n2 (then n3), the application on n3. mosquitto: one broker
that saves every change, both bridges and the application on it. Each bridge
has its own simulated device. While the application publishes tx to both
devices and a device sends requests to bridge A, the node bridge A is on is
killed with SIGKILL and started again. Then: every tx has a result (answered,
or expired), the same one however often it came, and the device ran it once;
every device request the device saw acknowledged reached the application's
persistent session. Then bridge A is killed with SIGKILL while frames of its
device wait for a broker, and started again: nothing its device saw
acknowledged is missing.
"""
import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as mqtt

import brokers

RESULT_WAIT_S = 60


def fail(what):
    print("FAILED: " + what, flush=True)
    sys.exit(1)


class Tool:
    """A `mutual` subcommand in the background, its output in a file."""

    def __init__(self, mutual, args, folder, name):
        self.path = os.path.join(folder, name + ".out")
        self.file = open(self.path, "w")
        self.process = subprocess.Popen([mutual] + args, stdout=self.file, stderr=subprocess.STDOUT, cwd=folder)

    def output(self):
        with open(self.path) as file:
            return file.read()

    def wait_for(self, text, timeout=30):
        return brokers.wait_for(lambda: text in self.output(), timeout)

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                return self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.kill()
        return self.process.returncode


class Application:
    """The application: a persistent session (clean session off) on one
    node, QoS 1 both ways, every result and rx kept in arrival order."""

    def __init__(self, port, prefixes):
        self.lock = threading.Lock()
        self.results = {}  # tx id -> list of result payloads
        self.rx = []       # rx payloads
        self.client = mqtt.Client(client_id="cluster-app", clean_session=False)
        self.client.max_inflight_messages_set(1000)
        self.client.on_message = self.on_message
        self.client.on_connect = self.on_connect
        self.client.on_subscribe = self.on_subscribe
        self.subscriptions = 0
        self.prefixes = prefixes
        self.connected = threading.Event()
        self.client.connect("127.0.0.1", port, keepalive=5)
        self.client.loop_start()
        if not self.connected.wait(30):
            fail("the application did not connect")

    def on_connect(self, client, userdata, flags, rc):
        if rc == 0:
            for prefix in self.prefixes:
                client.subscribe(prefix + "/+/result", 1)
                client.subscribe(prefix + "/+/rx", 1)

    def on_subscribe(self, client, userdata, mid, granted):
        self.subscriptions += 1
        if self.subscriptions == 2 * len(self.prefixes):
            self.connected.set()

    def on_message(self, client, userdata, message):
        payload = json.loads(message.payload.decode())
        with self.lock:
            if message.topic.endswith("/result"):
                self.results.setdefault(str(payload.get("id")), []).append(payload)
            else:
                self.rx.append(payload)

    def publish_tx(self, prefix, peer, tx_id, hex_text, expires=None):
        payload = {"id": tx_id, "hex": hex_text, "retries": 3, "interval": 1}
        if expires is not None:
            payload["expires"] = expires
        self.client.publish("%s/%s/tx" % (prefix, peer), json.dumps(payload), qos=1)

    def snapshot(self):
        with self.lock:
            return dict(self.results), list(self.rx)

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


def frame(kind, number):
    """A request with its number in three bytes, told apart from every
    other; the checksum is filled in by whoever sends it."""
    return "0C 01 02 00 00 00 07 %02X %02X %02X 00 00" % (kind, (number >> 8) & 0xFF, number & 0xFF)


def start_sim(mutual, folder, name):
    sim = Tool(mutual, ["sim", "--udp", "0"], folder, name)
    if not sim.wait_for("on UDP port "):
        fail("the sim did not start: " + sim.output())
    return sim, int(re.search(r"on UDP port (\d+)", sim.output()).group(1))


def start_bridge(mutual, folder, name, port, nodes, prefix, run=None):
    return Tool(mutual, ["bridge", "--mqtt", ",".join(node.address for node in nodes), "--udp", str(port),
                         "--prefix", prefix, "--client-id", "bridge-" + name, "--peer-names", "dashed",
                         "--stats-interval", "1", "-v"], folder, "bridge-" + (run or name))


def device_request(mutual, folder, port, request, retries=3):
    """The device asks the bridge; True when the bridge acknowledged it."""
    run = subprocess.run([mutual, "send", "--to", "127.0.0.1:%d" % port, "--retries", str(retries),
                          "--interval", "1", request], cwd=folder, capture_output=True)
    return run.returncode == 0


def dashed(port):
    return "127-0-0-1-%d" % port


class Suite:
    def __init__(self, args, folder):
        self.mutual = args.mutual
        self.folder = folder
        self.seconds = args.seconds
        if args.broker == "nats":
            self.nodes = brokers.nats_cluster(folder)
            self.a_nodes = [self.nodes[0], self.nodes[1]]
            self.b_nodes = [self.nodes[1], self.nodes[2]]
            self.app_node = self.nodes[2]
        else:
            self.nodes = [brokers.mosquitto_broker(folder)]
            self.a_nodes = self.b_nodes = self.nodes
            self.app_node = self.nodes[0]
        self.victim = self.a_nodes[0]

    def start(self):
        for node in self.nodes:
            node.start()
        for node in self.nodes:
            if not brokers.mqtt_answers(node.mqtt_port, 60):
                fail("the broker %s did not answer" % node.name)
        self.sim_a, self.device_a = start_sim(self.mutual, self.folder, "sim-a")
        self.sim_b, self.device_b = start_sim(self.mutual, self.folder, "sim-b")
        self.port_a = brokers.free_port(brokers.socket.SOCK_DGRAM)
        self.port_b = brokers.free_port(brokers.socket.SOCK_DGRAM)
        self.bridge_a = start_bridge(self.mutual, self.folder, "a", self.port_a, self.a_nodes, "mutual/a")
        self.bridge_b = start_bridge(self.mutual, self.folder, "b", self.port_b, self.b_nodes, "mutual/b")
        for bridge in (self.bridge_a, self.bridge_b):
            if not bridge.wait_for("bridge: subscribed to", 30):
                fail("a bridge did not subscribe: " + bridge.output())
        self.app = Application(self.app_node.mqtt_port, ["mutual/a", "mutual/b"])

    def traffic_with_node_killed(self):
        """tx to both devices and device requests to bridge A, for
        self.seconds; the victim node killed a quarter in and started again
        at half time."""
        sent = []  # (prefix, id, hex)
        acknowledged = []
        stop = threading.Event()

        def devices():
            number = 0
            while not stop.is_set():
                number += 1
                if device_request(self.mutual, self.folder, self.port_a, frame(0xD0, number)):
                    acknowledged.append(frame(0xD0, number))
                time.sleep(0.05)

        asking = threading.Thread(target=devices)
        asking.start()
        start = time.monotonic()
        killed = restarted = False
        number = 0
        while time.monotonic() - start < self.seconds:
            elapsed = time.monotonic() - start
            if not killed and elapsed >= self.seconds / 4:
                self.victim.kill()
                killed = True
            if killed and not restarted and elapsed >= self.seconds / 2:
                self.victim.start()
                restarted = True
            number += 1
            for prefix, device in (("mutual/a", self.device_a), ("mutual/b", self.device_b)):
                tx_id = "%s-%d" % (prefix[-1], number)
                hex_text = frame(0xA0 if prefix.endswith("a") else 0xB0, number)
                try:
                    self.app.publish_tx(prefix, dashed(device), tx_id, hex_text, expires=time.time() + 120)
                except Exception as error:  # the app's own node is not the victim
                    fail("publish refused: %s" % error)
                sent.append((prefix, tx_id, hex_text))
            time.sleep(0.04)
        stop.set()
        asking.join()
        if not brokers.mqtt_answers(self.victim.mqtt_port, 60):
            fail("the restarted node did not answer")
        return sent, acknowledged

    def check_results(self, sent, acknowledged):
        ids = {tx_id for _, tx_id, _ in sent}

        def all_in():
            results, rx = self.app.snapshot()
            seen = {entry["hex"][:32] for entry in rx}
            return ids <= set(results) and all(request[:32] in seen for request in acknowledged)

        brokers.wait_for(all_in, RESULT_WAIT_S, 0.2)
        results, rx = self.app.snapshot()
        missing = sorted(ids - set(results))
        if missing:
            fail("%d of %d tx got no result, such as %s" % (len(missing), len(ids), missing[:5]))
        for tx_id in ids:
            outcomes = {entry["outcome"] for entry in results[tx_id]}
            if len(outcomes) != 1 or not outcomes <= {"answered", "expired"}:
                fail("tx %s got the results %s" % (tx_id, results[tx_id]))
        sims = {"a": self.sim_a.output(), "b": self.sim_b.output()}
        for prefix, tx_id, hex_text in sent:
            if results[tx_id][0]["outcome"] == "answered":
                runs = sims[prefix[-1]].count(hex_text[:32])
                if runs != 1:
                    fail("the device ran tx %s %d times" % (tx_id, runs))
        seen = {entry["hex"][:32] for entry in rx}
        lost = [request for request in acknowledged if request[:32] not in seen]
        if lost:
            fail("%d of %d acknowledged device requests never reached the application, such as %s"
                 % (len(lost), len(acknowledged), lost[:8]))
        repeats = sum(len(entries) - 1 for entries in results.values())
        print("node killed: %d tx, each with one result (%d copies again), %d device requests acknowledged, all on rx"
              % (len(ids), repeats, len(acknowledged)), flush=True)

    def bridge_killed_with_frames_waiting(self):
        """Bridge A started again towards a broker address where none
        listens: what its device sends waits, unacknowledged. Then SIGKILL,
        and the bridge back on its brokers: every request the device saw
        acknowledged is on rx, and none was acknowledged while no broker
        had it."""
        if "acknowledged on commit" not in self.bridge_a.output():
            print("skipped: this build's library acknowledges a device request on delivery, "
                  "so the bridge cannot wait for the broker", flush=True)
            return
        self.bridge_a.kill()
        nowhere = [brokers.Node("nowhere", self.folder, None, brokers.free_port())]
        self.bridge_a = start_bridge(self.mutual, self.folder, "a", self.port_a, nowhere, "mutual/a", "a-away")
        if not self.bridge_a.wait_for("Ctrl+C ends", 30):
            fail("bridge A did not start: " + self.bridge_a.output())
        early = [frame(0xE0, number) for number in range(1, 4)
                 if device_request(self.mutual, self.folder, self.port_a, frame(0xE0, number), retries=1)]
        if early:
            fail("the device saw %d requests acknowledged while no broker had them" % len(early))
        self.bridge_a.kill()
        self.bridge_a = start_bridge(self.mutual, self.folder, "a", self.port_a, self.a_nodes, "mutual/a", "a-back")
        if not self.bridge_a.wait_for("bridge: subscribed to", 30):
            fail("bridge A did not come back: " + self.bridge_a.output())
        later = [frame(0xE0, number) for number in range(4, 7)
                 if device_request(self.mutual, self.folder, self.port_a, frame(0xE0, number))]

        def all_in():
            seen = {entry["hex"][:32] for entry in self.app.snapshot()[1]}
            return all(request[:32] in seen for request in later)

        if len(later) != 3 or not brokers.wait_for(all_in, RESULT_WAIT_S, 0.2):
            seen = {entry["hex"][:32] for entry in self.app.snapshot()[1]}
            fail("of %d device requests acknowledged after the bridge's SIGKILL, these are missing: %s"
                 % (len(later), [request for request in later if request[:32] not in seen]))
        print("bridge killed: no device request acknowledged while no broker had it, %d after, all on rx"
              % len(later), flush=True)

    def finish(self):
        self.app.close()
        for tool in (self.bridge_a, self.bridge_b, self.sim_a, self.sim_b):
            tool.stop()
        for node in self.nodes:
            node.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mutual")
    parser.add_argument("broker", choices=["nats", "mosquitto"])
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--keep", action="store_true", help="keep the folder of logs")
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="mutual-cluster-")
    print("folder: " + folder, flush=True)
    suite = Suite(args, folder)
    try:
        suite.start()
        sent, acknowledged = suite.traffic_with_node_killed()
        suite.check_results(sent, acknowledged)
        suite.bridge_killed_with_frames_waiting()
    finally:
        try:
            suite.finish()
        except Exception:
            pass
        for node in suite.nodes:
            node.kill()
    print("passed", flush=True)


if __name__ == "__main__":
    main()
