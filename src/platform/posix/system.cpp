#include "platform/system.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace mutual::platform {

void* lockCreate() {
    auto* mutex = new pthread_mutex_t;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    return mutex;
}

void lockDestroy(void* lock) {
    auto* mutex = static_cast<pthread_mutex_t*>(lock);
    pthread_mutex_destroy(mutex);
    delete mutex;
}

void lockAcquire(void* lock) { pthread_mutex_lock(static_cast<pthread_mutex_t*>(lock)); }

void lockRelease(void* lock) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(lock)); }

namespace {

LocalTime localTimeOf(time_t seconds) {
    struct tm parts {};
    localtime_r(&seconds, &parts);
    return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec};
}

}  // namespace

LocalTime localNow() { return localTimeOf(time(nullptr)); }

LocalTime localNowWithMilliseconds(int* milliseconds) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    *milliseconds = static_cast<int>(now.tv_nsec / 1000000);
    return localTimeOf(now.tv_sec);
}
std::int64_t wallClockSecond() { return static_cast<std::int64_t>(time(nullptr)); }

std::FILE* openLogFile(const char* folder, const char* name) {
    // Plain concatenation: the texts are used as given, never as a format.
    std::string path = "./";
    path += folder != nullptr ? folder : "";
    path += '/';
    path += name != nullptr ? name : "";
    // open() rather than fopen() so that the descriptor is not inherited by
    // child processes; O_CREAT makes the file, never the folder.
    int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (descriptor < 0) return nullptr;
    std::FILE* file = fdopen(descriptor, "ab");
    if (file == nullptr) ::close(descriptor);
    return file;
}

const char* logLineEnd() { return "\r\n"; }

std::uint64_t logFileSize(std::FILE* file) {
    struct stat status {};
    if (fstat(fileno(file), &status) != 0 || status.st_size < 0) return 0;
    return static_cast<std::uint64_t>(status.st_size);
}

// Binary stream: the bytes go to the file as they are.
std::size_t logBytesOnFile(const char*, std::size_t length) { return length; }

}  // namespace mutual::platform
