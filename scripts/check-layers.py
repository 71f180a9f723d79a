#!/usr/bin/env python3
"""Fails when an include crosses the library's layers the wrong way.

The folders of src/ are layers, from the bottom up:
    base -> platform -> support -> transport -> protocol -> engine -> api
A file may include its own folder and the folders below it, never one above
it, and platform/posix and platform/win32 never each other. Operating-system
headers appear only in src/platform/ and, in tools/, only in the per-OS files
that handle signals, the console and text (tools/os_*.cpp). tools/ reaches the
library through its public headers (include/mutual/) and, as an internal
client, through src/protocol/, src/platform/ (the OS layer) and src/base/. No
file of tools/, the per-OS files included, calls a socket or terminal function
of the system: sockets, serial lines and pseudo-terminals are the platform's.

Usage: scripts/check-layers.py [--graph]   (--graph prints the folder graph)
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
LAYERS = ["base", "platform", "support", "transport", "protocol", "engine", "api"]
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
# Headers of the operating system (POSIX, Linux and Windows).
OS_HEADER = re.compile(
    r"^(windows|winsock2?|ws2tcpip|winbase|winerror|mmsystem|io|process|unistd|fcntl|poll|termios|pthread|dirent|"
    r"dlfcn|signal|pty|util|netdb|spawn|sched|semaphore|syslog|asm/.*|linux/.*|sys/.*|arpa/.*|netinet/.*|net/.*)\.h$"
)
# Library folders the tool may include as an internal client.
TOOL_INTERNAL = {"base", "platform", "protocol"}
# Socket, terminal and serial-port calls of POSIX and Windows. A call is the
# name followed by "(", not reached through an object (a.send(), p->bind())
# nor a namespace other than the global one (std::bind).
OS_IO_CALLS = [
    "socket", "socketpair", "bind", "connect", "listen", "accept", "send", "sendto", "sendmsg", "recv",
    "recvfrom", "recvmsg", "getsockname", "getpeername", "setsockopt", "getsockopt", "shutdown", "select",
    "poll", "ppoll", "epoll_create", "epoll_create1", "epoll_ctl", "epoll_wait", "ioctl", "fcntl", "flock",
    "tcsetattr", "tcgetattr", "tcflush", "tcdrain", "tcflow", "tcsendbreak", "cfsetspeed", "cfsetispeed",
    "cfsetospeed", "cfgetispeed", "cfgetospeed", "cfmakeraw", "openpty", "forkpty", "login_tty",
    "posix_openpt", "grantpt", "unlockpt", "ptsname", "ptsname_r", "isatty",
    "WSAStartup", "WSACleanup", "WSASocketA", "WSASocketW", "WSAGetLastError", "WSAAsyncSelect", "closesocket",
    "ioctlsocket", "CreateFileA", "CreateFileW", "GetCommState", "SetCommState", "SetCommTimeouts",
    "GetCommTimeouts", "SetupComm", "PurgeComm", "ClearCommError", "WaitCommEvent", "SetCommMask",
    "EscapeCommFunction", "QueryDosDeviceA", "QueryDosDeviceW", "ReadFile", "WriteFile",
]
OS_IO_CALL = re.compile(r"(?<![\w.>:])(?:::)?(" + "|".join(OS_IO_CALLS) + r")\s*\(")
# Comments, and string and character literals, which may name a call in prose.
NOT_CODE = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def os_io_calls(text):
    """(line, name) of each socket or terminal call in C++ source text."""
    code = NOT_CODE.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)
    return [(code.count("\n", 0, m.start()) + 1, m.group(1)) for m in OS_IO_CALL.finditer(code)]


def layer_of(path):
    """(layer index, sub-folder) of a file under src/, or None."""
    parts = path.relative_to(ROOT / "src").parts
    if parts[0] not in LAYERS:
        return None
    sub = parts[1] if parts[0] == "platform" and len(parts) > 2 else ""
    return LAYERS.index(parts[0]), sub


def included_layer(name):
    parts = pathlib.PurePosixPath(name).parts
    if not parts or parts[0] not in LAYERS:
        return None
    sub = parts[1] if parts[0] == "platform" and len(parts) > 2 else ""
    return LAYERS.index(parts[0]), sub


def check_library(problems, graph):
    for path in sorted((ROOT / "src").rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        own = layer_of(path)
        text = path.read_text(errors="replace")
        for bracket, name in INCLUDE.findall(text):
            where = f"{path.relative_to(ROOT)}: #include {name}"
            if OS_HEADER.match(name) and LAYERS[own[0]] != "platform":
                problems.append(f"{where}: an OS header outside src/platform/")
            target = included_layer(name) if bracket == '"' else None
            if target is None or own is None:
                continue
            graph.add((LAYERS[own[0]] + ("/" + own[1] if own[1] else ""),
                       LAYERS[target[0]] + ("/" + target[1] if target[1] else "")))
            if target[0] > own[0]:
                problems.append(f"{where}: includes upward ({LAYERS[own[0]]} -> {LAYERS[target[0]]})")
            elif target[0] == own[0] and own[1] and target[1] and own[1] != target[1]:
                problems.append(f"{where}: includes sideways (platform/{own[1]} -> platform/{target[1]})")


def check_tools(problems, graph):
    for path in sorted((ROOT / "tools").glob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        per_os = re.match(r"os_[a-z0-9]+\.cpp$", path.name) is not None
        text = path.read_text(errors="replace")
        for line, call in os_io_calls(text):
            problems.append(f"{path.relative_to(ROOT)}:{line}: calls {call}(), which only src/platform/ may call")
        for bracket, name in INCLUDE.findall(text):
            where = f"{path.relative_to(ROOT)}: #include {name}"
            if OS_HEADER.match(name) and not per_os:
                problems.append(f"{where}: an OS header outside the tool's per-OS files")
            target = included_layer(name) if bracket == '"' else None
            if target is None:
                continue
            graph.add(("tools", LAYERS[target[0]]))
            if LAYERS[target[0]] not in TOOL_INTERNAL:
                problems.append(f"{where}: the tool reaches into src/{LAYERS[target[0]]}/")


def main():
    problems = []
    graph = set()
    check_library(problems, graph)
    check_tools(problems, graph)
    if "--graph" in sys.argv:
        for source, target in sorted(graph):
            if source != target:
                print(f"{source} -> {target}")
    for problem in problems:
        print(problem)
    if problems:
        print(f"check-layers: {len(problems)} include(s) or call(s) cross the layers the wrong way")
        return 1
    print("check-layers: every include goes down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
