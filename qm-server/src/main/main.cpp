#include <cstdio>

int main() {
  std::printf("qm-server %s\n", QM_VERSION);
  return 0;
}
