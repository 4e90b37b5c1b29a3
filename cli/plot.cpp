#include "cli/plot.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "cli/controls.h"
#include "cli/filter_response.h"

namespace quillmoor::cli {

namespace {

constexpr int kWidth = 1280;
constexpr int kLeft = 110;  // room for the amplitude axis and the panel names
constexpr int kRight = 40;
constexpr int kPlotWidth = kWidth - kLeft - kRight;
constexpr int kTop = 84;
constexpr int kWaveHeight = 170;
constexpr int kWaveGap = 60;
constexpr int kFilterHeight = 260;
constexpr int kHeight = kTop + 3 * (kWaveHeight + kWaveGap) + 30 + kFilterHeight + 60;

struct Rgb {
  double r, g, b;
};
constexpr Rgb kInk{0.10, 0.10, 0.12};
constexpr Rgb kGrid{0.86, 0.87, 0.89};
constexpr Rgb kTraceColors[3] = {{0.35, 0.35, 0.40}, {0.10, 0.40, 0.75}, {0.80, 0.30, 0.15}};
constexpr Rgb kCurveColors[] = {
    {0.10, 0.45, 0.25}, {0.60, 0.20, 0.60}, {0.85, 0.55, 0.05}, {0.15, 0.55, 0.70}};

void SetColor(cairo_t* cr, Rgb c) {
  cairo_set_source_rgb(cr, c.r, c.g, c.b);
}

void Text(cairo_t* cr, double x, double y, const std::string& text, double size, double align = 0.0,
          bool bold = false) {
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                         bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
  cairo_text_extents_t e;
  cairo_text_extents(cr, text.c_str(), &e);
  cairo_move_to(cr, x - align * e.x_advance, y);
  cairo_show_text(cr, text.c_str());
}

// A tick step of 1, 2 or 5 times a power of ten giving at most `ticks` steps over `span`.
double NiceStep(double span, int ticks) {
  const double raw = span / ticks;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * power >= raw) return m * power;
  }
  return 10.0 * power;
}

std::string Number(double v, double step) {
  char text[32];
  const int decimals = step >= 1.0 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

std::string Hertz(double f) {
  char text[32];
  if (f >= 1000.0) {
    std::snprintf(text, sizeof text, f >= 10000.0 ? "%.0fk" : "%.3gk", f / 1000.0);
  } else {
    std::snprintf(text, sizeof text, "%.0f", f);
  }
  return text;
}

std::string KiloHertz(double f) {
  char text[32];
  std::snprintf(text, sizeof text, f >= 1000.0 ? "%.2f kHz" : "%.0f Hz",
                f >= 1000.0 ? f / 1000.0 : f);
  return text;
}

void Frame(cairo_t* cr, double x, double y, double w, double h) {
  SetColor(cr, kInk);
  cairo_set_line_width(cr, 1.0);
  cairo_rectangle(cr, x + 0.5, y + 0.5, w, h);
  cairo_stroke(cr);
}

}  // namespace

Plot::Plot(int64_t frames, float sample_rate)
    : m_frames(std::max<int64_t>(frames, 1)), m_sample_rate(sample_rate) {
  for (Trace& t : m_traces) {
    t.low.assign(kColumns, 0.0f);
    t.high.assign(kColumns, 0.0f);
  }
}

void Plot::Add(const float* input, const float* left, const float* right, int64_t count) {
  const float* signals[3] = {input, left, right};
  for (int64_t i = 0; i < count; ++i, ++m_added) {
    const auto column =
        static_cast<size_t>(std::min<int64_t>(kColumns - 1, m_added * kColumns / m_frames));
    for (int s = 0; s < 3; ++s) {
      const float v = signals[s] != nullptr ? signals[s][i] : 0.0f;
      if (!std::isfinite(v)) continue;
      Trace& t = m_traces[s];
      t.low[column] = std::min(t.low[column], v);
      t.high[column] = std::max(t.high[column], v);
      t.peak = std::max(t.peak, std::fabs(static_cast<double>(v)));
    }
  }
}

std::unique_ptr<TempFile> Plot::Draw(const std::string& path) const {
  auto file = std::make_unique<TempFile>(path);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);

  SetColor(cr, kInk);
  Text(cr, kLeft, 34, title, 22, 0.0, true);
  Text(cr, kLeft, 60, subtitle, 13);

  // Waveforms share one amplitude scale so the echoes' levels compare with the input's.
  const double duration = static_cast<double>(m_frames) / m_sample_rate;
  double peak = 0.0;
  for (const Trace& t : m_traces) peak = std::max(peak, t.peak);
  const double amp_step = NiceStep(std::max(peak, 1e-3), 2);
  const double scale = amp_step * std::ceil(std::max(peak, 1e-3) / amp_step - 1e-9);
  const double time_step = NiceStep(duration, 14);
  const char* names[3] = {"Input", "Out Left", "Out Right"};

  for (int s = 0; s < 3; ++s) {
    const double y0 = kTop + s * (kWaveHeight + kWaveGap) + 10;
    const double mid = y0 + kWaveHeight / 2.0;
    const double half = kWaveHeight / 2.0;
    // Grid and axes.
    cairo_set_line_width(cr, 1.0);
    for (double t = 0.0; t <= duration + 1e-9; t += time_step) {
      const double x = kLeft + t / duration * kPlotWidth;
      SetColor(cr, kGrid);
      cairo_move_to(cr, std::round(x) + 0.5, y0);
      cairo_line_to(cr, std::round(x) + 0.5, y0 + kWaveHeight);
      cairo_stroke(cr);
      SetColor(cr, kInk);
      Text(cr, x, y0 + kWaveHeight + 16, Number(t, time_step), 11, 0.5);
    }
    for (double a = -scale; a <= scale + 1e-12; a += amp_step) {
      const double y = mid - a / scale * half;
      SetColor(cr, kGrid);
      cairo_move_to(cr, kLeft, std::round(y) + 0.5);
      cairo_line_to(cr, kLeft + kPlotWidth, std::round(y) + 0.5);
      cairo_stroke(cr);
      SetColor(cr, kInk);
      Text(cr, kLeft - 6, y + 4, Number(std::fabs(a) < 1e-12 ? 0.0 : a, amp_step), 11, 1.0);
    }
    // The signal, as the range of its samples in each column.
    const Trace& t = m_traces[s];
    SetColor(cr, kTraceColors[s]);
    const double column_width = static_cast<double>(kPlotWidth) / kColumns;
    for (int c = 0; c < kColumns; ++c) {
      const double top = mid - t.high[static_cast<size_t>(c)] / scale * half;
      const double bottom = mid - t.low[static_cast<size_t>(c)] / scale * half;
      cairo_rectangle(cr, kLeft + c * column_width, top, column_width + 0.3,
                      std::max(bottom - top, 0.8));
    }
    cairo_fill(cr);
    // Setting changes.
    for (size_t k = 0; k < markers.size(); ++k) {
      const Marker& m = markers[k];
      const double x = kLeft + m.seconds / duration * kPlotWidth;
      if (x > kLeft + kPlotWidth) continue;
      cairo_set_source_rgb(cr, 0.75, 0.1, 0.1);
      const double dashes[] = {4.0, 3.0};
      cairo_set_dash(cr, dashes, 2, 0);
      cairo_move_to(cr, std::round(x) + 0.5, y0);
      cairo_line_to(cr, std::round(x) + 0.5, y0 + kWaveHeight);
      cairo_stroke(cr);
      cairo_set_dash(cr, nullptr, 0, 0);
      // Labels of neighbouring changes go on three staggered rows.
      if (s == 0) Text(cr, x + 4, y0 + 12 + 13.0 * static_cast<double>(k % 3), m.label, 11);
    }
    Frame(cr, kLeft, y0, kPlotWidth, kWaveHeight);
    SetColor(cr, kInk);
    Text(cr, kLeft, y0 - 6, names[s], 14, 0.0, true);
    char peak_text[64];
    std::snprintf(peak_text, sizeof peak_text, "peak %.3f", t.peak);
    Text(cr, kLeft + kPlotWidth, y0 - 6, peak_text, 11, 1.0);
    Text(cr, kLeft + kPlotWidth, y0 + kWaveHeight + 32, "time (s)", 12, 1.0);
    cairo_save(cr);
    cairo_translate(cr, 30, mid);
    cairo_rotate(cr, -std::numbers::pi / 2);
    Text(cr, 0, 0, "amplitude", 12, 0.5);
    cairo_restore(cr);
  }

  // The feedback filter's magnitude response over a logarithmic frequency axis.
  const double fy0 = kTop + 3 * (kWaveHeight + kWaveGap) + 40;
  const double nyquist = m_sample_rate / 2.0;
  const double f_low = 10.0;
  const auto fx = [&](double f) {
    return kLeft + std::log(f / f_low) / std::log(nyquist / f_low) * kPlotWidth;
  };
  std::vector<Biquad> designs;
  double db_top = 0.0;
  for (const FilterSetting& f : filters) {
    designs.push_back(DesignLowPass(f.cutoff, f.resonance));
    for (int i = 0; i <= 400; ++i) {
      const double freq = f_low * std::pow(nyquist / f_low, i / 400.0);
      db_top = std::max(db_top, MagnitudeDb(designs.back(), freq, m_sample_rate));
    }
  }
  db_top = 6.0 * std::ceil(db_top / 6.0 + 1e-9);
  const double db_bottom = -72.0;
  const auto fy = [&](double db) {
    db = std::clamp(db, db_bottom, db_top);
    return fy0 + (db_top - db) / (db_top - db_bottom) * kFilterHeight;
  };
  cairo_set_line_width(cr, 1.0);
  for (double decade = 10.0; decade < nyquist; decade *= 10.0) {
    for (double m : {1.0, 2.0, 5.0}) {
      const double f = decade * m;
      if (f < f_low || f > nyquist) continue;
      const double x = std::round(fx(f)) + 0.5;
      SetColor(cr, kGrid);
      cairo_move_to(cr, x, fy0);
      cairo_line_to(cr, x, fy0 + kFilterHeight);
      cairo_stroke(cr);
      SetColor(cr, kInk);
      Text(cr, x, fy0 + kFilterHeight + 16, Hertz(f), 11, 0.5);
    }
  }
  for (double db = db_bottom; db <= db_top + 1e-9; db += 12.0) {
    const double y = std::round(fy(db)) + 0.5;
    SetColor(cr, db == 0.0 ? Rgb{0.6, 0.6, 0.62} : kGrid);
    cairo_move_to(cr, kLeft, y);
    cairo_line_to(cr, kLeft + kPlotWidth, y);
    cairo_stroke(cr);
    SetColor(cr, kInk);
    Text(cr, kLeft - 6, y + 4, Number(db, 1.0), 11, 1.0);
  }
  cairo_rectangle(cr, kLeft, fy0, kPlotWidth, kFilterHeight);
  cairo_save(cr);
  cairo_clip(cr);
  for (size_t i = 0; i < designs.size(); ++i) {
    const Rgb color = kCurveColors[i % std::size(kCurveColors)];
    SetColor(cr, color);
    cairo_set_line_width(cr, 2.0);
    for (int p = 0; p <= kPlotWidth; ++p) {
      const double freq = f_low * std::pow(nyquist / f_low, static_cast<double>(p) / kPlotWidth);
      const double y = fy(MagnitudeDb(designs[i], freq, m_sample_rate));
      if (p == 0) {
        cairo_move_to(cr, kLeft + p, y);
      } else {
        cairo_line_to(cr, kLeft + p, y);
      }
    }
    cairo_stroke(cr);
    const double corner = CornerFrequency(filters[i].cutoff, m_sample_rate);
    cairo_set_line_width(cr, 1.0);
    const double dashes[] = {4.0, 3.0};
    cairo_set_dash(cr, dashes, 2, 0);
    cairo_move_to(cr, std::round(fx(corner)) + 0.5, fy0);
    cairo_line_to(cr, std::round(fx(corner)) + 0.5, fy0 + kFilterHeight);
    cairo_stroke(cr);
    cairo_set_dash(cr, nullptr, 0, 0);
  }
  cairo_restore(cr);
  // Legend: one line per filter setting.
  for (size_t i = 0; i < filters.size(); ++i) {
    const FilterSetting& f = filters[i];
    char text[200];
    std::snprintf(text, sizeof text,
                  "cutoff %.3g, resonance %.3g: corner %s (dashed), Q %.2f, gain at 0 Hz %+.1f dB",
                  host::HostUnitsFromSample(f.cutoff), host::HostUnitsFromSample(f.resonance),
                  KiloHertz(CornerFrequency(f.cutoff, m_sample_rate)).c_str(),
                  QualityFactor(f.resonance),
                  std::round(MagnitudeDb(designs[i], 0.0, m_sample_rate) * 10.0) / 10.0 + 0.0);
    std::string line = text;
    if (filters.size() > 1) {
      char from[40];
      std::snprintf(from, sizeof from, "from %.3g s: ", f.from_seconds);
      line = from + line;
    }
    const double ly = fy0 + kFilterHeight - 14 - 18.0 * static_cast<double>(filters.size() - 1 - i);
    SetColor(cr, kCurveColors[i % std::size(kCurveColors)]);
    cairo_rectangle(cr, kLeft + 12, ly - 9, 18, 4);
    cairo_fill(cr);
    Text(cr, kLeft + 36, ly - 3, line, 12);
  }
  Frame(cr, kLeft, fy0, kPlotWidth, kFilterHeight);
  SetColor(cr, kInk);
  Text(cr, kLeft, fy0 - 8, "Feedback low-pass: magnitude response", 14, 0.0, true);
  Text(cr, kLeft + kPlotWidth, fy0 + kFilterHeight + 34, "frequency (Hz)", 12, 1.0);
  cairo_save(cr);
  cairo_translate(cr, 30, fy0 + kFilterHeight / 2.0);
  cairo_rotate(cr, -std::numbers::pi / 2);
  Text(cr, 0, 0, "gain (dB)", 12, 0.5);
  cairo_restore(cr);

  cairo_destroy(cr);
  cairo_surface_flush(surface);
  const cairo_status_t status = cairo_surface_write_to_png(surface, file->Path().c_str());
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    throw UsageError{"cannot write '" + path + "': " + cairo_status_to_string(status)};
  }
  return file;
}

}  // namespace quillmoor::cli
