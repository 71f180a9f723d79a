"""Brokers on loopback for the bridge's cluster suite: a 3-node NATS
cluster with JetStream and MQTT on every node, or Mosquitto brokers; each
node can be killed with SIGKILL and started again on the same ports."""
import os
import signal
import socket
import subprocess
import time

import paho.mqtt.client as mqtt


def free_port(kind=socket.SOCK_STREAM):
    """A port the system has free now, for TCP (and UDP when asked)."""
    with socket.socket(socket.AF_INET, kind) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def program(name):
    for folder in ("/usr/sbin", "/usr/bin"):
        if os.path.exists(os.path.join(folder, name)):
            return os.path.join(folder, name)
    return name


def wait_for(check, timeout, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if check():
            return True
        time.sleep(step)
    return check()


def mqtt_answers(port, timeout):
    """True once a broker on port takes an MQTT session that it keeps (a
    NATS node does only when JetStream is up)."""
    def attempt():
        client = mqtt.Client(client_id="probe-%d" % port, clean_session=False)
        try:
            client.connect("127.0.0.1", port, keepalive=5)
        except OSError:
            return False
        result = {}
        client.on_connect = lambda c, u, f, rc: result.setdefault("rc", rc)
        client.loop_start()
        came = wait_for(lambda: "rc" in result, 3)
        client.disconnect()
        client.loop_stop()
        return came and result["rc"] == 0
    return wait_for(attempt, timeout, 0.3)


class Node:
    """One broker process with its configuration file in folder."""

    def __init__(self, name, folder, argv_of, mqtt_port):
        self.name = name
        self.folder = folder
        self.argv_of = argv_of
        self.mqtt_port = mqtt_port
        self.process = None
        self.starts = 0

    def start(self):
        self.starts += 1
        log = open(os.path.join(self.folder, "%s-%d.log" % (self.name, self.starts)), "w")
        self.process = subprocess.Popen(self.argv_of(), stdout=log, stderr=subprocess.STDOUT)

    def kill(self):
        """SIGKILL: the node dies as a power cut takes it."""
        if self.process:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()
            self.process = None

    def stop(self):
        if self.process:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.kill()
            self.process = None

    @property
    def address(self):
        return "127.0.0.1:%d" % self.mqtt_port


def nats_cluster(folder, size=3):
    """size NATS nodes in one cluster, each with JetStream and MQTT."""
    cluster_ports = [free_port() for _ in range(size)]
    nodes = []
    for index in range(size):
        name = "n%d" % (index + 1)
        routes = ", ".join("nats-route://127.0.0.1:%d" % port
                           for other, port in enumerate(cluster_ports) if other != index)
        mqtt_port = free_port()
        config = os.path.join(folder, name + ".conf")
        with open(config, "w") as file:
            file.write(
                "server_name: %s\nlisten: 127.0.0.1:%d\n"
                "jetstream { store_dir: \"%s\" }\n"
                "mqtt { listen: 127.0.0.1:%d, stream_replicas: 3 }\n"
                "cluster { name: c, listen: 127.0.0.1:%d, routes: [%s] }\n"
                % (name, free_port(), os.path.join(folder, name + "-store"), mqtt_port,
                   cluster_ports[index], routes))
        nodes.append(Node(name, folder, lambda config=config: [program("nats-server"), "-c", config], mqtt_port))
    return nodes


def mosquitto_broker(folder, name="m1"):
    """One Mosquitto broker configured as README's bridge section says a
    large site's should be, saving its sessions on every change, so that a
    SIGKILL loses nothing it confirmed."""
    port = free_port()
    config = os.path.join(folder, name + ".conf")
    with open(config, "w") as file:
        file.write("listener %d 127.0.0.1\nallow_anonymous true\n"
                   "persistence true\npersistence_location %s/\npersistence_file %s.db\n"
                   "autosave_interval 1\nautosave_on_changes true\n"
                   "max_queued_messages 200000\nmax_inflight_messages 1000\nset_tcp_nodelay true\n"
                   "log_dest stderr\n%s" % (port, folder, name, "user root\n" if os.geteuid() == 0 else ""))
    return Node(name, folder, lambda: [program("mosquitto"), "-c", config], port)
