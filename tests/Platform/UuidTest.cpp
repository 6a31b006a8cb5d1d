// Fresh ids: drawn from the OS random source a block at a time, never the
// same bytes twice, also not in a forked child.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "Platform/Uuid.hpp"

namespace {

using Platform::Uuid;

TEST(NewRandom, VersionFourAndDistinctAcrossManyBlocks) {
  std::set<Uuid> seen;
  for (int i = 0; i < 2000; ++i) {
    auto [id, err] = Uuid::NewRandom();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(id.Bytes[6] >> 4, 4);
    EXPECT_EQ(id.Bytes[8] >> 6, 2);
    EXPECT_TRUE(seen.insert(id).second) << "drawn twice: " << id.String();
  }
}

TEST(NewRandom, AForkedChildDrawsOtherIdsThanItsParent) {
  ASSERT_FALSE(Uuid::NewRandom().second);  // a block is under way
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto [id, err] = Uuid::NewRandom();
    const bool ok = !err && ::write(fds[1], id.Bytes.data(), id.Bytes.size()) == 16;
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  Uuid theirs;
  ASSERT_EQ(::read(fds[0], theirs.Bytes.data(), theirs.Bytes.size()), 16);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  EXPECT_NE(Uuid::NewRandom().first, theirs);
}

}  // namespace
