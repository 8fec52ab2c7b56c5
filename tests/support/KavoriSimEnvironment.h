#pragma once
// kavori-sim for a whole test program of desktop tests: one server setting
// "net" (the user's nick "me") with the channel "#a". Register it from a
// static initializer (the shared test main knows no environment):
//   testing::AddGlobalTestEnvironment(new KavoriSimEnvironment);

#include "SimProcess.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <memory>

namespace tolvane::test {

class KavoriSimEnvironment : public testing::Environment {
public:
    // first runs before the stand-in starts (such as choosing the bus).
    explicit KavoriSimEnvironment(std::function<void()> first = {}) : m_first(std::move(first)) {}

    // The running stand-in, or null outside the test program's run.
    static SimProcess* sim() { return s_sim.get(); }

    void SetUp() override {
        if (m_first)
            m_first();
        s_sim = std::make_unique<SimProcess>();
        if (!s_sim->start("kavori-sim", {"--server", "net:me", "--channel", "net:#a"}))
            std::cerr << s_sim->error().toStdString() << std::endl;
    }
    void TearDown() override { s_sim.reset(); }

private:
    std::function<void()> m_first;
    static inline std::unique_ptr<SimProcess> s_sim;
};

} // namespace tolvane::test
