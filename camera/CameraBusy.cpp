/*
 * Gives each hold a numbered ticket in a map under the mutex; a scope brings its ticket back when
 * it goes, and IsBusy asks whether one is left. Scopes keep a plain pointer to the CameraBusy that
 * made them, so it must outlive them.
 */
#include "camera/CameraBusy.h"

#include "core/Logger.h"

#include <utility>

CameraBusy::Scope::Scope(Scope&& other) noexcept
    : owner(std::exchange(other.owner, nullptr))
    , ticket(std::exchange(other.ticket, 0))
{}

CameraBusy::Scope& CameraBusy::Scope::operator=(Scope&& other) noexcept
{
    if (this != &other) {
        // The hold this scope already has goes first; overwritten, its ticket would stay in the
        // map with no scope left to release it.
        Release();
        owner = std::exchange(other.owner, nullptr);
        ticket = std::exchange(other.ticket, 0);
    }
    return *this;
}

void CameraBusy::Scope::Release()
{
    // The owner is cleared before the call, so a second Release, or the destructor after one, does
    // nothing.
    if (CameraBusy* busy = std::exchange(owner, nullptr))
        busy->Release(ticket);
}

CameraBusy::CameraBusy(const CameraTiming& cameraTiming)
    : timing(cameraTiming)
{}

CameraBusy::Scope CameraBusy::Hold(Kind kind)
{
    const int64_t now = timing.Now();
    ScopedLock lock(mutex);
    const uint64_t ticket = nextTicket++;
    holders.emplace(ticket, Holder{kind, now});
    return Scope(this, ticket);
}

bool CameraBusy::IsBusy()
{
    const int64_t now = timing.Now();
    bool expired = false;
    bool busy = false;
    {
        ScopedLock lock(mutex);
        for (auto holder = holders.begin(); holder != holders.end();) {
            // Only camera work expires; an Api hold counts until its scope releases it.
            if (holder->second.kind == Kind::Camera
                && now - holder->second.sinceMs > CameraTiming::kCameraBusyLimitMs) {
                // The scope still releases its ticket later; that finds nothing.
                holder = holders.erase(holder);
                expired = true;
                continue;
            }
            busy = true;
            ++holder;
        }
    }
    if (expired)
        Logger::Log("CameraBusy: camera work took too long, live view resumes", kLogWarning);
    return busy;
}

void CameraBusy::Release(uint64_t ticket)
{
    ScopedLock lock(mutex);
    holders.erase(ticket);
}
