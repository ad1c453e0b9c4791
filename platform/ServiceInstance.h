// The claim that makes a service the only one of its data folder and of its
// port namespace: a lock on a file in the folder and a name bound in the
// namespace, both let go by the kernel when the process ends, however it
// ends. Made by main before anything else touches a helper, file or channel.
#pragma once

#include "platform/UniqueFd.h"

#include <string>
#include <sys/types.h>

class ServiceInstance {
public:
    enum class Claim {
        Claimed,
        // Another process holds the lock file.
        FolderHeld,
        // Another process holds the name in the port namespace.
        NamespaceHeld,
    };

    ServiceInstance() = default;
    ServiceInstance(const ServiceInstance&) = delete;
    ServiceInstance& operator=(const ServiceInstance&) = delete;

    // Locks `lockPath` (made 0600 when missing; its folder must exist), then
    // binds `portName` in the port namespace, and holds both until
    // destruction. On a refusal nothing is held. A lock file that cannot be
    // made or locked for another reason (no folder, a file system without
    // locks) leaves the namespace alone to tell.
    Claim Take(const std::string& lockPath, const std::string& portName);
    // After FolderHeld: the process that holds the lock; 0 when unknown.
    pid_t HolderPid() const { return holderPid; }

private:
    // False when another process holds the lock (HolderPid says which).
    bool LockFile(const std::string& path);
    // False when another process holds the name.
    bool BindName(const std::string& portName);

    UniqueFd lock;
    UniqueFd name;
    pid_t holderPid = 0;
};
