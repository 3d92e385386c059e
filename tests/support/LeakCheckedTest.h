// The base of every test fixture: the test ends with a check that each
// descriptor it opened is closed again. The check runs in the destructor,
// after the fixture's own members (servers, peers, processes) are gone.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>

#include "ResourceProbe.h"

namespace qbxtest {

class LeakCheckedTest : public ::testing::Test {
protected:
    LeakCheckedTest() {
        Settle();
        m_nDescriptors = OpenDescriptorCount();
    }
    ~LeakCheckedTest() override {
        Settle();
        EXPECT_EQ(OpenDescriptorCount(), m_nDescriptors) << "a descriptor was left open";
    }

private:
    // Objects handed to deleteLater and events already posted are done with.
    static void Settle() {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    int m_nDescriptors = 0;
};

} // namespace qbxtest
