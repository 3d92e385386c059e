// The base of every test fixture: the test ends with a check that each
// descriptor it opened is closed again. The check runs in the destructor,
// after the fixture's own members (servers, peers, processes) are gone.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QThreadPool>
#include <map>
#include <string>

#include "ResourceProbe.h"

namespace qbxtest {

class LeakCheckedTest : public ::testing::Test {
protected:
    LeakCheckedTest() {
        Settle();
        m_before = OpenDescriptors();
    }
    ~LeakCheckedTest() override {
        Settle();
        std::string opened;
        for (const auto& [fd, target] : OpenDescriptors())
            if (!m_before.count(fd) && !IsListing(target))
                opened += " " + std::to_string(fd) + " (" + target + ")";
        EXPECT_EQ(opened, "") << "descriptors were left open";
    }

private:
    // Objects handed to deleteLater and events already posted are done
    // with; so is work handed to Qt's thread pool, whose threads (each with
    // descriptors of its own) go with it.
    static void Settle() {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThreadPool::globalInstance()->waitForDone();
    }

    // The descriptor that reads the list of descriptors.
    static bool IsListing(const std::string& target) {
        return target.rfind("/proc/", 0) == 0 && target.size() > 3 &&
               target.compare(target.size() - 3, 3, "/fd") == 0;
    }

    std::map<int, std::string> m_before;
};

} // namespace qbxtest
