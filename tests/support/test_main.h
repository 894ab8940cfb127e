#pragma once

#include <QObject>
#include <QString>

// Runs a QtTest object inside a private HOME (settings, ~/.ssh and the like
// never touch the real user's) with the program's failure hook installed.
int run_kestrune_test(int argc, char** argv, QObject* (*make)());

// The private HOME of this test run.
QString test_home();

#define KESTRUNE_TEST_MAIN(TestClass)                                                   \
    int main(int argc, char** argv)                                                     \
    {                                                                                   \
        return run_kestrune_test(argc, argv, []() -> QObject* { return new TestClass; }); \
    }
