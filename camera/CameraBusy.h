// The two reasons live view pauses: camera work (a live-view start, a shutdown
// timer extension, a settings reload) and command work (handlers and event
// reactions around camera calls). Each reason is held through scopes, so no
// path out of that work can leave it set, and a hold of camera work stops
// counting after CameraTiming::kCameraBusyLimitMs. Owned by the CameraManager.
#pragma once

#include "camera/CameraTiming.h"
#include "platform/Mutex.h"

#include <cstdint>
#include <map>

class CameraBusy {
public:
    enum class Kind { Camera, Api };

    // One hold; released when it goes (or by Release). A default scope holds nothing.
    class Scope {
    public:
        Scope() = default;
        Scope(Scope&& other) noexcept;
        Scope& operator=(Scope&& other) noexcept;
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        ~Scope() { Release(); }

        void Release();
        bool Holds() const { return owner != nullptr; }

    private:
        friend class CameraBusy;
        Scope(CameraBusy* busy, uint64_t heldTicket)
            : owner(busy)
            , ticket(heldTicket)
        {}

        CameraBusy* owner = nullptr;
        uint64_t ticket = 0;
    };

    explicit CameraBusy(const CameraTiming& timing);
    CameraBusy(const CameraBusy&) = delete;
    CameraBusy& operator=(const CameraBusy&) = delete;

    [[nodiscard]] Scope Hold(Kind kind);
    // Some hold of either kind counts; a camera-work hold past its limit is
    // dropped here with a warning.
    bool IsBusy();

private:
    struct Holder {
        Kind kind;
        int64_t sinceMs;
    };

    void Release(uint64_t ticket) EXCLUDES(mutex);

    const CameraTiming& timing;
    Mutex mutex;
    std::map<uint64_t, Holder> holders GUARDED_BY(mutex);
    uint64_t nextTicket GUARDED_BY(mutex) = 1;
};
