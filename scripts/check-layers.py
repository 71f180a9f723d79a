#!/usr/bin/env python3
"""Fails when a file of the library or the tool crosses the layers the wrong way.

The folders of src/ are layers, from the bottom up:
    base -> platform -> support -> transport -> protocol -> engine -> api
A file may include its own folder and the folders below it, never one above
it; protocol/ uses base/ only. platform/posix, platform/win32, platform/sim
and platform/std never include each other, and the layers above the platform
include only its portable headers (src/platform/*.h), never a file of one of
its folders.

Only src/platform/ names the operating system: no other file includes a
header of the system (anything that is neither the standard library, a file of
this tree nor one of the few libraries the tool and its tests use) or calls
one of its functions (sockets, terminals, files, processes, Win32), and no
file above the platform reaches such a header through the headers it
includes (so <windows.h> stays inside platform/win32 on Windows).

tools/ reaches the library through its public headers (include/mutual/) and,
as an internal client, through src/protocol/, the portable headers of
src/platform/ and src/base/. Its per-OS files (tools/os_*.cpp) may include the
system's headers for signals, the console and text, but no file of tools/
calls a socket or terminal function. tools/tests/ drives the tool as a
process: it may use the test kit (tests/kit/) and the headers of signals and
processes, never sockets or terminals, which are the kit's.

Every include is resolved to the file it names, as the compiler would find it
(quoted ones first beside the including file), whether written with quotes or
angle brackets, relative or not.

Usage: scripts/check-layers.py [--root DIR] [--graph]
    --root DIR   check the tree at DIR (default: this repository)
    --graph      print the folder graph of the includes
"""
import argparse
import pathlib
import re
import sys

LAYERS = ["base", "platform", "support", "transport", "protocol", "engine", "api"]
# What each layer may include besides itself and the public headers; the
# default is every layer below it.
ALLOWED = {name: set(LAYERS[:index]) for index, name in enumerate(LAYERS)}
ALLOWED["protocol"] = {"base"}
TOOL_ALLOWED = {"base", "platform", "protocol"}

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"\n]+)[>"]', re.M)

# The C++ standard library and the C headers it keeps.
STANDARD = set("""
algorithm any array atomic bitset cassert cctype cerrno cfloat charconv chrono cinttypes climits clocale cmath
codecvt complex condition_variable csetjmp csignal cstdarg cstddef cstdint cstdio cstdlib cstring ctime cuchar
cwchar cwctype deque exception execution filesystem forward_list fstream functional future initializer_list
iomanip ios iosfwd iostream istream iterator limits list locale map memory memory_resource mutex new numeric
optional ostream queue random ratio regex scoped_allocator set shared_mutex sstream stack stdexcept streambuf
string string_view system_error thread tuple type_traits typeindex typeinfo unordered_map unordered_set utility
valarray variant vector
assert.h ctype.h errno.h float.h inttypes.h limits.h locale.h math.h setjmp.h signal.h stdarg.h stddef.h
stdint.h stdio.h stdlib.h string.h time.h wchar.h wctype.h stdbool.h
""".split())
# Libraries the tool and its tests build on, which are not the system's.
THIRD_PARTY = re.compile(r"^(gtest/|gmock/|CLI/|nlohmann/|mosquitto\.h$|pcap\.h$|pcap/|civetweb\.h$)")
# System headers tools/tests may use: signals and processes.
PROCESS_HEADERS = {"signal.h", "unistd.h", "sys/types.h", "sys/wait.h"}

# Socket, terminal and serial-port calls of POSIX and Windows: refused in
# every file outside src/platform/. Names that classes reuse (send, close,
# poll, ...) count only when called in the global namespace (::send(); a
# program that calls them bare needs the system's header, refused too).
IO_CALLS = [
    "socketpair", "sendto", "sendmsg", "sendmmsg", "recvfrom", "recvmsg", "recvmmsg", "getsockname",
    "getpeername", "setsockopt", "getsockopt", "ppoll", "epoll_create", "epoll_create1", "epoll_ctl",
    "epoll_wait", "kqueue", "kevent", "getifaddrs", "inet_pton", "inet_ntop", "inet_addr", "inet_ntoa",
    "tcsetattr", "tcgetattr", "tcflush", "tcdrain", "tcflow", "tcsendbreak", "cfsetspeed", "cfsetispeed",
    "cfsetospeed", "cfgetispeed", "cfgetospeed", "cfmakeraw", "openpty", "forkpty", "login_tty",
    "posix_openpt", "grantpt", "unlockpt", "ptsname", "ptsname_r", "isatty",
    "WSAStartup", "WSACleanup", "WSASocketA", "WSASocketW", "WSAGetLastError", "WSAAsyncSelect", "WSAIoctl",
    "closesocket", "ioctlsocket", "CreateFile", "CreateFileA", "CreateFileW", "GetCommState", "SetCommState",
    "SetCommTimeouts", "GetCommTimeouts", "SetupComm", "PurgeComm", "ClearCommError", "WaitCommEvent",
    "SetCommMask", "EscapeCommFunction", "QueryDosDeviceA", "QueryDosDeviceW", "ReadFile", "WriteFile",
]
GLOBAL_IO_CALLS = [
    "socket", "bind", "connect", "listen", "accept", "send", "recv", "shutdown", "select", "poll", "ioctl",
    "fcntl", "flock", "read", "write", "open", "close", "pipe",
]
# Files, processes, threads, time and windows of the system: refused outside
# src/platform/ too, but the tool's per-OS files may call them (signals, the
# console, text).
SYSTEM_CALLS = [
    "CloseHandle", "CreateEventA", "CreateEventW", "CreateThread", "WaitForSingleObject",
    "WaitForMultipleObjects", "PostMessageA", "PostMessageW", "PostThreadMessageA", "PostThreadMessageW",
    "GetMessageA", "GetMessageW", "PeekMessageA", "PeekMessageW", "CreateWindowExA", "CreateWindowExW",
    "SetTimer", "KillTimer", "Sleep", "GetLastError", "pthread_create", "pthread_join", "eventfd", "pipe2",
    "nanosleep", "usleep", "clock_gettime", "gettimeofday", "localtime_r", "gmtime_r", "localtime_s",
    "gmtime_s", "mmap",
]
GLOBAL_SYSTEM_CALLS = [
    "dup", "dup2", "fork", "execv", "execvp", "execve", "kill", "sleep", "stat", "fstat", "unlink", "mkdir",
    "access", "getpid", "waitpid", "sigaction", "signal",
]
# Conditions on the system, which only src/platform/ and the tool's per-OS
# files make.
OS_CONDITION = re.compile(r"^[ \t]*#[ \t]*(?:if|ifdef|ifndef|elif)\b[^\n]*\b(_WIN32|_WIN64|__linux__|__APPLE__|__unix__)\b",
                          re.M)


def call_pattern(anywhere, global_only):
    """A call is the name followed by "(", not reached through an object
    (a.send(), p->bind()) nor a namespace other than the global one
    (std::bind); global_only names count only as ::name(."""
    return re.compile(r"(?<![\w.>:])(?:(?:::)?(" + "|".join(anywhere) + r")|::(" + "|".join(global_only) +
                      r"))\s*\(")


IO_CALL = call_pattern(IO_CALLS, GLOBAL_IO_CALLS)
ANY_OS_CALL = call_pattern(IO_CALLS + SYSTEM_CALLS, GLOBAL_IO_CALLS + GLOBAL_SYSTEM_CALLS)
# Comments, and string and character literals, which may name a call in prose.
NOT_CODE = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".c")


class Tree:
    """The files of a checkout: where each lies, what it includes."""

    def __init__(self, root):
        self.root = root
        self.includes = {}  # path -> [(line, bracket, name, resolved path or None)]

    def relative(self, path):
        return path.relative_to(self.root).as_posix()

    def area(self, path):
        """What a file of the tree is: ('src', layer, sub), ('include',),
        ('tools',), ('tools/tests',), ('kit',) or ('other',)."""
        parts = pathlib.PurePosixPath(self.relative(path)).parts
        if parts[0] == "src" and len(parts) > 2 and parts[1] in LAYERS:
            sub = parts[2] if parts[1] == "platform" and len(parts) > 3 else ""
            return ("src", parts[1], sub)
        if parts[0] == "include":
            return ("include",)
        if parts[0] == "tools":
            return ("tools/tests",) if len(parts) > 2 and parts[1] == "tests" else ("tools",)
        if parts[:2] == ("tests", "kit"):
            return ("kit",)
        return ("other",)

    def search_path(self, path):
        """The include folders the build gives a file, in order."""
        area = self.area(path)
        folders = []
        if area[0] == "tools/tests":
            folders += [self.root / "tools/tests", self.root / "tests"]
        if area[0] in ("tools", "tools/tests"):
            folders.append(self.root / "tools")
        return folders + [self.root / "src", self.root / "include"]

    def resolve(self, path, bracket, name):
        candidates = [path.parent] if bracket == '"' else []
        for folder in candidates + self.search_path(path):
            found = (folder / name).resolve()
            if found.is_file() and self.root in found.parents:
                return found
        return None

    def included(self, path):
        if path not in self.includes:
            text = path.read_text(errors="replace")
            found = []
            for match in INCLUDE.finditer(text):
                bracket, name = match.group(1), match.group(2).strip()
                line = text.count("\n", 0, match.start()) + 1
                found.append((line, bracket, name, self.resolve(path, bracket, name)))
            self.includes[path] = found
        return self.includes[path]


def is_system_header(name):
    return name not in STANDARD and not THIRD_PARTY.match(name)


def folder_name(area):
    if area[0] == "src":
        return area[1] + ("/" + area[2] if area[2] else "")
    return area[0]


def may_include(own, target):
    """None when a file of area own may include one of area target, else why not."""
    if target[0] == "include":
        return None
    if own[0] == "src":
        if target[0] != "src":
            return f"the library includes {target[0]}/"
        layer, sub = own[1], own[2]
        if target[1] == layer:
            if target[2] and not sub:
                return f"the portable headers of platform/ include platform/{target[2]}/"
            if target[2] and sub != target[2]:
                return f"includes sideways (platform/{sub} -> platform/{target[2]})"
            return None
        if target[1] not in ALLOWED[layer]:
            if layer == "protocol":
                return f"protocol uses base only (protocol -> {target[1]})"
            return f"includes upward ({layer} -> {target[1]})"
        if target[1] == "platform" and target[2]:
            return f"reaches into platform/{target[2]}/: only the portable headers of src/platform/ serve {layer}/"
        return None
    if own[0] in ("tools", "tools/tests"):
        if target[0] == "tools":
            return None
        if target[0] in ("tools/tests", "kit"):
            return None if own[0] == "tools/tests" else f"the tool includes {target[0]}/"
        if target[0] == "src":
            if target[1] not in TOOL_ALLOWED:
                return f"the tool reaches into src/{target[1]}/"
            if target[2]:
                return f"the tool reaches into src/platform/{target[2]}/"
            return None
        return f"the tool includes {target[0]}/"
    return None


def check_file(tree, path, problems, graph):
    own = tree.area(path)
    name_of = tree.relative(path)
    per_os_tool = own[0] == "tools" and re.match(r"os_[a-z0-9]+\.cpp$", path.name) is not None
    on_platform = own[0] == "src" and own[1] == "platform"
    for line, bracket, name, target in tree.included(path):
        where = f"{name_of}:{line}: #include {bracket}{name}{'>' if bracket == '<' else bracket}"
        if target is None:
            if name.startswith("."):
                problems.append(f"{where}: names no file of the tree")
            elif is_system_header(name) and not on_platform and not per_os_tool:
                if own[0] == "tools/tests" and name in PROCESS_HEADERS:
                    continue
                problems.append(f"{where}: a header of the operating system outside src/platform/")
            continue
        target_area = tree.area(target)
        graph.add((folder_name(own), folder_name(target_area)))
        why = may_include(own, target_area)
        if why:
            problems.append(f"{where}: {why}")
    if not on_platform:
        code = NOT_CODE.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), path.read_text(errors="replace"))
        pattern = IO_CALL if per_os_tool or own[0] == "tools/tests" else ANY_OS_CALL
        for match in pattern.finditer(code):
            call = re.sub(r"\s*\($", "", match.group(0))
            line = code.count("\n", 0, match.start()) + 1
            problems.append(f"{name_of}:{line}: calls {call}(), which only src/platform/ may call")
    if not on_platform and not per_os_tool:
        text = path.read_text(errors="replace")
        for match in OS_CONDITION.finditer(text):
            line = text.count("\n", 0, match.start()) + 1
            problems.append(f"{name_of}:{line}: asks for the system ({match.group(1)}), "
                            "which only src/platform/ and the tool's per-OS files may")
    if not on_platform and not per_os_tool and own[0] != "tools/tests":
        chain = system_header_reached(tree, path)
        if chain:
            problems.append(f"{name_of}: reaches <{chain[-1]}> through {' -> '.join(chain[:-1])}: "
                            "a header of the operating system above src/platform/")


def system_header_reached(tree, start):
    """The first chain of tree files from start to a system header, whatever
    #if guards the includes (every platform's branch counts), or None."""
    seen = {start}
    queue = [(start, [])]
    while queue:
        path, chain = queue.pop(0)
        for _, bracket, name, target in tree.included(path):
            if target is None:
                if chain and is_system_header(name) and bracket == "<":
                    return chain + [name]
                continue
            if target not in seen:
                seen.add(target)
                queue.append((target, chain + [tree.relative(target)]))
    return None


def sources(root):
    found = []
    for folder, pattern in (("src", "**/*"), ("tools", "*"), ("tools/tests", "*")):
        for path in sorted((root / folder).glob(pattern)):
            if path.is_file() and path.suffix in SOURCE_SUFFIXES:
                found.append(path)
    return found


def main():
    parser = argparse.ArgumentParser(description="Checks the layers of the library and the tool.")
    parser.add_argument("--root", type=pathlib.Path, default=pathlib.Path(__file__).resolve().parent.parent)
    parser.add_argument("--graph", action="store_true", help="print the folder graph of the includes")
    arguments = parser.parse_args()
    tree = Tree(arguments.root.resolve())
    problems = []
    graph = set()
    files = sources(tree.root)
    for path in files:
        check_file(tree, path, problems, graph)
    if arguments.graph:
        for source, target in sorted(graph):
            if source != target:
                print(f"{source} -> {target}")
    for problem in problems:
        print(problem)
    if problems:
        print(f"check-layers: {len(problems)} include(s) or call(s) cross the layers the wrong way")
        return 1
    if not files:
        print(f"check-layers: no source files under {tree.root}")
        return 1
    print(f"check-layers: {len(files)} files, every include goes down and only src/platform/ names the system")
    return 0


if __name__ == "__main__":
    sys.exit(main())
