#pragma once
// Sets the local time zone (TZ) for the life of the guard and gives the
// earlier setting back afterwards, so local-time tests hold in any zone.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

class ZoneGuard {
public:
    ZoneGuard() {
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
    }
    explicit ZoneGuard(const char* tz) : ZoneGuard() { use(tz); }
    ~ZoneGuard() {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ZoneGuard(const ZoneGuard&) = delete;
    ZoneGuard& operator=(const ZoneGuard&) = delete;

    void use(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }

private:
    std::optional<std::string> saved_;
};
