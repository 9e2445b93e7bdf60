// Placeholder for the development stand-in of the K3s executable: says what it is and fails.
#include <cstdio>

int main() {
  std::fputs("sablewire k3s stand-in\n", stderr);
  return 1;
}
