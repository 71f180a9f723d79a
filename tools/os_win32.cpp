#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winsock2.h>

#include <atomic>
#include <cstdio>

#include "os.h"
#include "platform/serial_device.h"

namespace cli::os {

namespace {

std::atomic<bool> interruptSeen{false};

BOOL WINAPI onConsoleEvent(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        interruptSeen = true;
        return TRUE;
    }
    return FALSE;
}

// Winsock is started once for the tool's whole run.
bool socketsReady() {
    static const bool ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

std::string systemText(DWORD error) {
    char text[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text, sizeof text,
                   nullptr);
    std::string message = text;
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
        message.pop_back();
    }
    return message.empty() ? "error " + std::to_string(error) : message;
}

std::string bindProblemText(std::uint16_t port, int error) {
    if (error == WSAEADDRINUSE) {
        return "port " + std::to_string(port) + " is already in use";
    }
    if (error == WSAEACCES) {
        return "port " + std::to_string(port) + " needs privileges";
    }
    return "port " + std::to_string(port) + ": " + systemText(static_cast<DWORD>(error));
}

SOCKET boundSocket(std::uint16_t port, int* error) {
    *error = 0;
    if (!socketsReady()) {
        *error = WSANOTINITIALISED;
        return INVALID_SOCKET;
    }
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        *error = WSAGetLastError();
        return s;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        *error = WSAGetLastError();
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

HANDLE handleOf(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

std::string timeOfDay() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    char text[48];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u.%03u", now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
    return text;
}

std::string today() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    char text[48];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u", now.wYear, now.wMonth, now.wDay);
    return text;
}

void prepareConsole() { SetConsoleOutputCP(CP_UTF8); }

void catchInterrupts() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

bool interrupted() { return interruptSeen; }

std::string gbkToUtf8(const std::string& gbk) {
    if (gbk.empty()) {
        return gbk;
    }
    const int size = static_cast<int>(gbk.size());
    const int wide = MultiByteToWideChar(936, 0, gbk.data(), size, nullptr, 0);
    std::wstring text(static_cast<std::size_t>(wide), L'\0');
    MultiByteToWideChar(936, 0, gbk.data(), size, text.data(), wide);
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), wide, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), wide, out.data(), bytes, nullptr, nullptr);
    return out;
}

std::string udpBindProblem(std::uint16_t port) {
    int error = 0;
    const SOCKET s = boundSocket(port, &error);
    if (s == INVALID_SOCKET) {
        return bindProblemText(port, error);
    }
    closesocket(s);
    return "";
}

std::string serialDeviceProblem(const std::string& path) {
    const HANDLE device =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return "it does not exist";
        }
        return error == ERROR_ACCESS_DENIED ? "it is in use or needs privileges" : systemText(error);
    }
    DCB settings{};
    settings.DCBlength = sizeof settings;
    const bool serial = GetCommState(device, &settings) != 0;
    CloseHandle(device);
    return serial ? "" : "it is not a serial device";
}

// "\\.\COMn" reaches every COM number, also those above 9.
bool deviceExists(const std::string& path) {
    const std::string prefix = "\\\\.\\";
    if (path.compare(0, prefix.size(), prefix) == 0) {
        char target[512];
        return QueryDosDeviceA(path.c_str() + prefix.size(), target, sizeof target) != 0;
    }
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

UdpSocket::~UdpSocket() { close(); }

std::string UdpSocket::open(std::uint16_t port) {
    close();
    int error = 0;
    const SOCKET s = boundSocket(port, &error);
    if (s == INVALID_SOCKET) {
        return bindProblemText(port, error);
    }
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    handle = static_cast<std::intptr_t>(s);
    return "";
}

std::uint16_t UdpSocket::localPort() const {
    sockaddr_in address{};
    int size = sizeof address;
    if (handle < 0 || getsockname(static_cast<SOCKET>(handle), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

int UdpSocket::receive(std::uint8_t* buffer, int capacity, int timeoutMs, std::uint32_t* ip, std::uint16_t* port) {
    if (handle < 0) {
        return -1;
    }
    const SOCKET s = static_cast<SOCKET>(handle);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval wait{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    const int ready = select(0, &readable, nullptr, nullptr, &wait);
    if (ready <= 0) {
        return ready == 0 ? 0 : -1;
    }
    sockaddr_in from{};
    int size = sizeof from;
    const int count =
        recvfrom(s, reinterpret_cast<char*>(buffer), capacity, 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (count < 0) {
        const int error = WSAGetLastError();
        // A cut datagram or an ICMP report of an earlier send: nothing to read.
        return error == WSAEWOULDBLOCK || error == WSAEMSGSIZE || error == WSAECONNRESET ? 0 : -1;
    }
    *ip = from.sin_addr.s_addr;
    *port = from.sin_port;
    return count;
}

bool UdpSocket::send(const std::uint8_t* data, int length, std::uint32_t ip, std::uint16_t port) {
    if (handle < 0) {
        return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = port;
    to.sin_addr.s_addr = ip;
    return sendto(static_cast<SOCKET>(handle), reinterpret_cast<const char*>(data), length, 0,
                  reinterpret_cast<sockaddr*>(&to), sizeof to) == length;
}

void UdpSocket::close() {
    if (handle >= 0) {
        closesocket(static_cast<SOCKET>(handle));
        handle = -1;
    }
}

SerialLine::~SerialLine() { close(); }

std::string SerialLine::open(const std::string& path, unsigned baudRate) {
    close();
    const HANDLE device =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        const std::string problem = serialDeviceProblem(path);
        return problem.empty() ? systemText(GetLastError()) : problem;
    }
    DCB settings{};
    settings.DCBlength = sizeof settings;
    if (!GetCommState(device, &settings)) {
        CloseHandle(device);
        return "it is not a serial device";
    }
    settings.ByteSize = 8;
    settings.Parity = NOPARITY;
    settings.StopBits = ONESTOPBIT;
    settings.fBinary = TRUE;
    settings.fParity = FALSE;
    settings.fDtrControl = DTR_CONTROL_ENABLE;
    if (!SetCommState(device, &settings)) {
        CloseHandle(device);
        return "it is not a serial device";
    }
    // The library's rule, so that the simulated device takes every rate the
    // host's engine takes.
    if (!mutual::platform::setBaudRate(reinterpret_cast<std::intptr_t>(device), baudRate)) {
        CloseHandle(device);
        return std::to_string(baudRate) + " baud is not a rate this device offers";
    }
    handle = reinterpret_cast<std::intptr_t>(device);
    return "";
}

std::string SerialLine::openPseudoTerminal(std::string*) { return "this system has no pseudo-terminal pairs"; }

int SerialLine::read(std::uint8_t* buffer, int capacity, int timeoutMs) {
    if (handle < 0) {
        return -1;
    }
    // Returns as soon as a byte has come, or after timeoutMs.
    COMMTIMEOUTS timeouts{MAXDWORD, MAXDWORD, static_cast<DWORD>(timeoutMs), 0, 5000};
    SetCommTimeouts(handleOf(handle), &timeouts);
    DWORD count = 0;
    if (!ReadFile(handleOf(handle), buffer, static_cast<DWORD>(capacity), &count, nullptr)) {
        return -1;
    }
    return static_cast<int>(count);
}

bool SerialLine::write(const std::uint8_t* data, int length) {
    DWORD written = 0;
    return handle >= 0 && WriteFile(handleOf(handle), data, static_cast<DWORD>(length), &written, nullptr) &&
           written == static_cast<DWORD>(length);
}

void SerialLine::close() {
    if (handle >= 0) {
        CloseHandle(handleOf(handle));
        handle = -1;
    }
}

}  // namespace cli::os
