// The desktop tests: one application object on the X display that
// scripts/x-desktop.sh provides, private folders for the run.
#include <gtest/gtest.h>

#include <QApplication>
#include <filesystem>

#include "token_setup.h"

int main(int argc, char** argv) {
    const std::string base = desktop::UsePrivateFolders();
    if (base.empty()) return 2;
    // The toolkit answers screen readers on the display's accessibility
    // bus (the run's session bus starts it), as with a reader running.
    ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
    int rc = 1;
    {
        QApplication app(argc, argv);
        app.setQuitOnLastWindowClosed(false);
        ::testing::InitGoogleTest(&argc, argv);
        rc = RUN_ALL_TESTS();
    }
    std::filesystem::remove_all(base);
    return rc;
}
