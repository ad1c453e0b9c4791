// What the proxy tests share: the built helper, its scenario and control port,
// the log, and the check that no helper process of this test is left behind.
#pragma once

#include "camera/Proxy.h"
#include "tools/proxy-helper/ProxyHelper.pb.h"

#include <chrono>
#include <string>
#include <vector>

namespace proxytest {

// Points QVX_SYSTEM_ROOT at the build's system root, gives the helpers the
// default scenario (their camera paired; qvxtest::UseProxyScenario writes
// others) and logs every level.
void UseBuiltHelper();
// The helper path under QVX_SYSTEM_ROOT = `root`.
std::string HelperPathUnder(const std::string& root);

// Time-outs short enough for tests; a helper that starts still has 2 s to answer.
Proxy::Timing ShortTiming();

// One control request (text format) to the helper of slot 1; `ok` false when
// it could not be sent.
proxyhelper::ControlReply Control(const std::string& request);
// The commands of `type` in the helper's journal.
std::vector<proxyhelper::JournalEntry> Journaled(const proxyhelper::ControlReply& reply, int type);

// The log's texts so far.
std::vector<std::string> LogTexts();
bool Logged(const std::string& text);

// No child of this process is left, neither running nor a zombie.
bool NoChildLeft();

// Milliseconds since `start`.
int64_t MsSince(std::chrono::steady_clock::time_point start);

} // namespace proxytest
