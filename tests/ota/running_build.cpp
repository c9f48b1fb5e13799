// A stand-in for the installed program in the update tests: it runs until it is ended, so its
// file is the image of a running process while the update and the rollback rename it.
#include <chrono>
#include <thread>

int main() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
