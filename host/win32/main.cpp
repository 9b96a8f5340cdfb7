// The Windows program: the native host over its placeholder view.
#include "placeholder_view.h"
#include "startup.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  qvwin::PlaceholderEmbedding embedding;
  return qvwin::RunHost(embedding);
}
