// The pictures the upload routes make, against libvips's own thumbnailer on
// the same images in the same run: a thumbnail of a 4000x3000 JPEG and of a
// 4000x3000 PNG (400 px, lossless WebP), and an avatar from a 4096x4096 PNG
// (256 px, Lanczos3, PNG). The images are made at start in a temporary
// folder. The comparison runs the `vipsthumbnail` tool (package
// libvips-tools, needed for this benchmark only) on the same files; its cost
// includes starting the process, which VipsthumbnailStart shows alone; its
// CPU time (all its threads) is the counter tool_cpu_ms.
//
//   build/bench/bench/image_bench --benchmark_min_time=2
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include "imaging/pictures.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A photograph-like RGB(A) image: smooth gradients with mild grain, so that
// the codecs work as hard as on real pictures.
std::string synthetic(int width, int height, int bands, const char* suffix) {
  VipsImage* xy = nullptr;
  vips_xyz(&xy, width, height, nullptr);
  VipsImage* x = nullptr;
  VipsImage* y = nullptr;
  vips_extract_band(xy, &x, 0, nullptr);
  vips_extract_band(xy, &y, 1, nullptr);
  VipsImage* noise = nullptr;
  vips_gaussnoise(&noise, width, height, "sigma", 6.0, "mean", 0.0, nullptr);
  std::vector<VipsImage*> planes;
  for (int b = 0; b < bands; ++b) {
    VipsImage* a = nullptr;
    VipsImage* c = nullptr;
    VipsImage* d = nullptr;
    vips_linear1(x, &a, 255.0 / width * (b + 1) / bands, 20.0 * b, nullptr);
    vips_linear1(y, &c, 255.0 / height, 0.0, nullptr);
    VipsImage* mix[3] = {a, c, noise};
    vips_sum(mix, &d, 3, nullptr);
    VipsImage* wrapped = nullptr;
    vips_remainder_const1(d, &wrapped, 256.0, nullptr);
    planes.push_back(wrapped);
    g_object_unref(a);
    g_object_unref(c);
    g_object_unref(d);
  }
  VipsImage* joined = nullptr;
  vips_bandjoin(planes.data(), &joined, bands, nullptr);
  VipsImage* bytes = nullptr;
  vips_cast(joined, &bytes, VIPS_FORMAT_UCHAR, nullptr);
  VipsImage* tagged = nullptr;
  vips_copy(bytes, &tagged, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
  void* buffer = nullptr;
  std::size_t length = 0;
  if (vips_image_write_to_buffer(tagged, suffix, &buffer, &length, nullptr) != 0) std::abort();
  std::string out(static_cast<const char*>(buffer), length);
  g_free(buffer);
  for (VipsImage* image : planes) g_object_unref(image);
  for (VipsImage* image : {xy, x, y, noise, joined, bytes, tagged}) g_object_unref(image);
  return out;
}

struct Fixtures {
  fs::path dir;
  std::string jpeg;  // 4000x3000
  std::string png;   // 4000x3000
  std::string big;   // 4096x4096 RGBA

  Fixtures() {
    std::string pattern = (fs::temp_directory_path() / "qm-image-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    jpeg = synthetic(4000, 3000, 3, ".jpg[Q=85]");
    png = synthetic(4000, 3000, 3, ".png");
    big = synthetic(4096, 4096, 4, ".png");
    std::ofstream(dir / "photo.jpg", std::ios::binary) << jpeg;
    std::ofstream(dir / "photo.png", std::ios::binary) << png;
    std::ofstream(dir / "big.png", std::ios::binary) << big;
    std::ofstream(dir / "tiny.png", std::ios::binary) << synthetic(2, 2, 3, ".png");
  }
  ~Fixtures() { fs::remove_all(dir); }
};

Fixtures& fixtures() {
  static Fixtures f;
  return f;
}

void BM_Thumbnail(benchmark::State& state, const std::string* content) {
  for (auto _ : state) {
    auto thumbnail = qm::imaging::make_thumbnail(*content);
    if (thumbnail.kind != qm::imaging::Thumbnail::Kind::Made) state.SkipWithError("no thumbnail");
    benchmark::DoNotOptimize(thumbnail.webp.data());
  }
}

void BM_Avatar(benchmark::State& state, const std::string* content) {
  for (auto _ : state) {
    auto avatar = qm::imaging::make_avatar(*content);
    if (!avatar.png) state.SkipWithError("no avatar");
    benchmark::DoNotOptimize(avatar.png->data());
  }
}

void run_tool(benchmark::State& state, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  auto children_cpu = [] {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  };
  const double cpu_before = children_cpu();
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("vipsthumbnail is not installed (libvips-tools)");
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("vipsthumbnail failed");
  }
  // The tool's own CPU time (its threads included), per run.
  state.counters["tool_cpu_ms"] = (children_cpu() - cpu_before) / static_cast<double>(state.iterations());
}

void BM_Vipsthumbnail(benchmark::State& state, const char* input, const char* size, const char* output) {
  const Fixtures& f = fixtures();
  run_tool(state, {"vipsthumbnail", (f.dir / input).string(), "-s", size, "-o", (f.dir / output).string()});
}

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  Fixtures& f = fixtures();
  benchmark::RegisterBenchmark("Thumbnail/jpeg_4000x3000", BM_Thumbnail, &f.jpeg)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Vipsthumbnail/jpeg_4000x3000", BM_Vipsthumbnail, "photo.jpg", "400x400",
                               "out-jpg.webp[lossless]")
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("Thumbnail/png_4000x3000", BM_Thumbnail, &f.png)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Vipsthumbnail/png_4000x3000", BM_Vipsthumbnail, "photo.png", "400x400",
                               "out-png.webp[lossless]")
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("Avatar/png_4096x4096", BM_Avatar, &f.big)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Vipsthumbnail/avatar_png_4096x4096", BM_Vipsthumbnail, "big.png", "256x256",
                               "out-avatar.png")
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("VipsthumbnailStart/png_2x2", BM_Vipsthumbnail, "tiny.png", "256x256", "out-tiny.png")
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
