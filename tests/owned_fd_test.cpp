#include "platform/owned_fd.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quorin {
namespace {

// For a number that is not open, F_GETFD fails and returns -1.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// An eventfd is a cheap real descriptor; close-on-exec keeps it out of any child process.
int new_fd() { return ::eventfd(0, EFD_CLOEXEC); }

// Two descriptors for a case to hand around. After each close a case
// expects, a stand-in is opened: it takes the freed number, so a second close
// of that number shows as a stand-in gone.
struct Fds {
    int a = new_fd();
    int b = new_fd();
    std::vector<int> closed_fds;
    std::vector<int> stand_ins;

    void closed(int fd) {
        EXPECT_FALSE(is_open(fd)) << fd;
        closed_fds.push_back(fd);
        stand_ins.push_back(new_fd());
    }
};

TEST(OwnedFd, EachDescriptorIsClosedOnceByItsLastOwner) {
    struct Case {
        std::string name;
        std::function<void(Fds&)> run;
        // What each of a and b should be after the case. The ones still open are closed by the
        // loop itself.
        bool a_open, b_open;  // once the case has dropped its owners
    };
    const std::vector<Case> cases = {
        {"dropped",
         [](Fds& f) {
             { OwnedFd x(f.a); }
             f.closed(f.a);
         },
         false, true},
        {"moved out, the new owner dropped first",
         [](Fds& f) {
             OwnedFd x(f.a);
             { OwnedFd y(std::move(x)); }
             f.closed(f.a);
             EXPECT_FALSE(x);
         },
         false, true},
        {"moved over a held one",
         [](Fds& f) {
             {
                 OwnedFd x(f.a), y(f.b);
                 // Move assignment first closes the descriptor y held, b, and then takes a from x.
                 y = std::move(x);
                 f.closed(f.b);
                 EXPECT_EQ(y.get(), f.a);
                 EXPECT_FALSE(x);
             }
             f.closed(f.a);
         },
         false, false},
        {"moved onto itself",
         [](Fds& f) {
             OwnedFd x(f.a);
             OwnedFd& same = x;
             // The self-move keeps a held, and release hands it back unclosed, so both stay open
             // for the loop to close.
             x = std::move(same);
             EXPECT_EQ(x.release(), f.a);
         },
         true, true},
        {"reset to another",
         [](Fds& f) {
             {
                 OwnedFd x(f.a);
                 x.reset(f.b);
                 f.closed(f.a);
                 EXPECT_EQ(x.get(), f.b);
             }
             f.closed(f.b);
         },
         false, false},
        {"reset to the one held",
         [](Fds& f) {
             {
                 OwnedFd x(f.a);
                 // Resetting to the descriptor already held must not close it.
                 x.reset(f.a);
                 EXPECT_TRUE(is_open(f.a));
             }
             f.closed(f.a);
         },
         false, true},
        {"released",
         [](Fds& f) {
             OwnedFd x(f.a);
             // release gives up ownership without closing, so a is left for the loop to close.
             EXPECT_EQ(x.release(), f.a);
             EXPECT_FALSE(x);
         },
         true, true},
        {"closed early",
         [](Fds& f) {
             OwnedFd x(f.a);
             EXPECT_TRUE(x.close());
             EXPECT_FALSE(x);
             f.closed(f.a);
             // close on an empty OwnedFd reports success and does nothing.
             EXPECT_TRUE(x.close());  // nothing left to close
         },
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fds f;
        ASSERT_TRUE(is_open(f.a) && is_open(f.b));
        c.run(f);
        for (int fd : f.stand_ins) EXPECT_TRUE(is_open(fd)) << "closed twice";
        for (auto [fd, open] : {std::pair{f.a, c.a_open}, std::pair{f.b, c.b_open}}) {
            // Each descriptor must be reported closed exactly when the case expects it to be
            // closed.
            const bool seen_closed = std::find(f.closed_fds.begin(), f.closed_fds.end(), fd) != f.closed_fds.end();
            EXPECT_EQ(seen_closed, !open) << fd;
            if (open) {
                EXPECT_TRUE(is_open(fd)) << fd;
                ::close(fd);
            }
        }
        for (int fd : f.stand_ins) ::close(fd);
    }
}

}  // namespace
}  // namespace quorin
