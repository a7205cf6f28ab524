#include "imaging/resample.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace qm::imaging {

namespace {

// For each output index along one axis: the first source index and the
// normalised weights of the source indexes from there on.
struct Taps {
  std::vector<std::uint32_t> start;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // `stride` per output index
  std::size_t stride = 0;
};

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double a = x * std::numbers::pi;
  return std::sin(a) / a;
}

double lanczos3(double x) { return std::abs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0; }

// Each output pixel covers [i * in / out, (i + 1) * in / out) of the source:
// the weight of a source pixel is the length it shares with that span, so
// enlarging gives fractional weights at the edges and shrinking a mean.
Taps area_taps(std::uint32_t in, std::uint32_t out) {
  Taps taps;
  const double span = static_cast<double>(in) / out;
  taps.stride = static_cast<std::size_t>(std::ceil(span)) + 2;
  taps.start.resize(out);
  taps.count.resize(out);
  taps.weights.assign(taps.stride * out, 0.0f);
  for (std::uint32_t i = 0; i < out; ++i) {
    const double from = i * span;
    const double to = std::min<double>(in, (i + 1) * span);
    auto first = static_cast<std::uint32_t>(std::floor(from));
    auto last = std::min<std::uint32_t>(in - 1, static_cast<std::uint32_t>(std::ceil(to)) - 1);
    if (last < first) last = first;
    double total = 0.0;
    std::vector<double> parts;
    for (std::uint32_t j = first; j <= last; ++j) {
      const double share = std::min<double>(j + 1, to) - std::max<double>(j, from);
      parts.push_back(std::max(0.0, share));
      total += parts.back();
    }
    taps.start[i] = first;
    taps.count[i] = static_cast<std::uint32_t>(parts.size());
    for (std::size_t k = 0; k < parts.size(); ++k)
      taps.weights[i * taps.stride + k] = static_cast<float>(total > 0 ? parts[k] / total : 1.0 / parts.size());
  }
  return taps;
}

// The Lanczos3 kernel, widened by the shrink factor when shrinking so that
// every source pixel contributes.
Taps lanczos_taps(std::uint32_t in, std::uint32_t out) {
  Taps taps;
  const double ratio = static_cast<double>(in) / out;
  const double scale = std::max(1.0, ratio);
  const double support = 3.0 * scale;
  taps.stride = static_cast<std::size_t>(std::ceil(support)) * 2 + 2;
  taps.start.resize(out);
  taps.count.resize(out);
  taps.weights.assign(taps.stride * out, 0.0f);
  std::vector<double> parts;
  for (std::uint32_t i = 0; i < out; ++i) {
    const double centre = (i + 0.5) * ratio;
    const auto first = static_cast<std::int64_t>(std::max(0.0, std::floor(centre - support)));
    const auto end = static_cast<std::int64_t>(std::min<double>(in, std::ceil(centre + support)));
    parts.clear();
    double total = 0.0;
    for (std::int64_t j = first; j < end; ++j) {
      parts.push_back(lanczos3((static_cast<double>(j) - centre + 0.5) / scale));
      total += parts.back();
    }
    if (parts.empty()) {  // cannot happen for in >= 1, kept for safety
      parts.push_back(1.0);
      total = 1.0;
    }
    taps.start[i] = static_cast<std::uint32_t>(first);
    taps.count[i] = static_cast<std::uint32_t>(std::min(parts.size(), taps.stride));
    for (std::size_t k = 0; k < taps.count[i]; ++k)
      taps.weights[i * taps.stride + k] = static_cast<float>(total != 0.0 ? parts[k] / total : 0.0);
  }
  return taps;
}

Taps make_taps(std::uint32_t in, std::uint32_t out, Filter filter) {
  return filter == Filter::AreaAverage ? area_taps(in, out) : lanczos_taps(in, out);
}

// The inner loop of the vertical pass, where nearly all the time goes: built
// twice, and the wider vectors picked at load time where the processor has
// them.
__attribute__((target_clones("avx2", "default"))) void add_weighted_row(float* acc, const std::uint8_t* row,
                                                                        std::size_t count, float weight) {
  for (std::size_t j = 0; j < count; ++j) acc[j] += weight * static_cast<float>(row[j]);
}

__attribute__((target_clones("avx2", "default"))) void add_weighted_row(float* acc, const std::uint16_t* row,
                                                                        std::size_t count, float weight) {
  for (std::size_t j = 0; j < count; ++j) acc[j] += weight * static_cast<float>(row[j]);
}

template <class T>
void resample_rows(const Pixels& source, Pixels& target, const Taps& rows, const Taps& columns) {
  const std::size_t bands = source.bands;
  const std::size_t in_row = std::size_t{source.width} * bands;
  const std::size_t out_row = std::size_t{target.width} * bands;
  const auto* in = reinterpret_cast<const T*>(source.data.data());
  auto* out = reinterpret_cast<T*>(target.data.data());
  constexpr float kMax = static_cast<float>(std::numeric_limits<T>::max());
  std::vector<float> column_sums(in_row);
  for (std::uint32_t y = 0; y < target.height; ++y) {
    // Vertical filter over whole source rows: a plain multiply-add along
    // contiguous memory.
    std::fill(column_sums.begin(), column_sums.end(), 0.0f);
    const float* wy = &rows.weights[y * rows.stride];
    for (std::uint32_t k = 0; k < rows.count[y]; ++k) {
      add_weighted_row(column_sums.data(), in + (std::size_t{rows.start[y]} + k) * in_row, in_row, wy[k]);
    }
    // Horizontal filter of that one row.
    T* dst = out + std::size_t{y} * out_row;
    for (std::uint32_t x = 0; x < target.width; ++x) {
      const float* wx = &columns.weights[x * columns.stride];
      const float* base = column_sums.data() + std::size_t{columns.start[x]} * bands;
      for (std::size_t b = 0; b < bands; ++b) {
        float sum = 0.0f;
        for (std::uint32_t k = 0; k < columns.count[x]; ++k) sum += wx[k] * base[k * bands + b];
        dst[x * bands + b] = static_cast<T>(std::clamp(std::round(sum), 0.0f, kMax));
      }
    }
  }
}

}  // namespace

Size fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t box) {
  const double ratio = std::min(static_cast<double>(box) / width, static_cast<double>(box) / height);
  auto side = [ratio](std::uint32_t length) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(length * ratio)));
  };
  return Size{side(width), side(height)};
}

Pixels resample(const Pixels& source, Size target, Filter filter) {
  Pixels result;
  result.width = target.width;
  result.height = target.height;
  result.bands = source.bands;
  result.sample_bytes = source.sample_bytes;
  result.data.resize(result.row_bytes() * result.height);
  const Taps rows = make_taps(source.height, target.height, filter);
  const Taps columns = make_taps(source.width, target.width, filter);
  if (source.sample_bytes == 2) {
    resample_rows<std::uint16_t>(source, result, rows, columns);
  } else {
    resample_rows<std::uint8_t>(source, result, rows, columns);
  }
  return result;
}

}  // namespace qm::imaging
