// Seconds that one HashPassword (bcrypt, cost 14) takes on one thread: the
// median of a few runs (3, or the count given as the first argument), printed
// as a bare number for bench/seed.sh.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Config/Constants.hpp"
#include "Platform/Passwords.hpp"

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  if (runs < 1 || runs > 100) {
    std::fprintf(stderr, "usage: %s [runs 1-100]\n", argv[0]);
    return 2;
  }
  std::vector<double> seconds;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto [hash, err] = Platform::HashPassword("benchmark password", Config::kPasswordCost);
    auto stop = std::chrono::steady_clock::now();
    if (err) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      return 1;
    }
    seconds.push_back(std::chrono::duration<double>(stop - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("%.3f\n", seconds[seconds.size() / 2]);
  return 0;
}
