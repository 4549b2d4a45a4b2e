/* grebe plot: the HTML page and its chart, drawn from a Plot. */
#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "outfile.h"
#include "textesc.h"
#include "cli.h"
#include "commands.h"
#include "options.hpp"
#include "plot.hpp"

namespace grebe::plot {
namespace {

// The cap holds for the embedded pointer data as well as the paths, because write_chart and
// write_numbers both take their count from points_of.
constexpr size_t kMaxPoints = 1500; /* points per band drawn; the table uses every sample */

/* Chart geometry, in SVG units. */
constexpr int kChartW = 960;
constexpr int kChartH = 420;
// The four paddings leave a plot area of 854 by 356 units (960 - 86 - 20 and 420 - 16 - 48). The
// left one has to hold the y labels and the rotated title, the bottom one the tick labels and the
// axis title.
constexpr int kPadL = 86;
constexpr int kPadR = 20;
constexpr int kPadT = 16;
constexpr int kPadB = 48;

/* Adds a library's values (m 0: bytes, 1: blocks) to a band's, sample by
 * sample. */
void add_library(std::vector<double> &band, const Library &l, int m) {
    // The vector starts at sample l.first, not at sample 0: with first = 3 and two values, band[3]
    // and band[4] grow. The band must already span all kept samples. A library with no values
    // keeps first at SIZE_MAX, which does no harm as the loop then never runs.
    const std::vector<double> &v = m ? l.blocks : l.bytes;
    for (size_t k = 0; k < v.size(); k++) band[l.first + k] += v[k];
}

/* ---- writing ---- */

/* Text for HTML: markup characters as entities, every byte that is not
 * valid UTF-8 as U+FFFD.  The text ends at a NUL. */
void put_html(FILE *out, const char *s) {
    // Unsigned bytes are needed for the range tests: where char is signed, a byte from 0x80 up
    // would be negative and pass for a control character. Tabs and newlines count as control
    // characters here and are replaced too.
    const unsigned char *u = (const unsigned char *)s;
    size_t n = strlen(s);
    for (size_t i = 0; i < n;) {
        unsigned char c = u[i];
        if (c == '&') fputs("&amp;", out);
        else if (c == '<') fputs("&lt;", out);
        else if (c == '>') fputs("&gt;", out);
        else if (c == '"') fputs("&quot;", out);
        else if (c == '\'') fputs("&#39;", out);
        else if (c < 0x20 || c == 0x7F) fputs("&#xFFFD;", out);
        else if (c < 0x80) putc(c, out);
        else {
            // The length passed is what remains of the text, so a sequence cut off at the end is
            // not read past it. A result of 0 marks a bad byte; only that byte is consumed, and
            // decoding starts afresh at the next one.
            size_t len = textesc_utf8_len(u + i, n - i);
            if (!len) fputs("&#xFFFD;", out), len = 1;
            else fwrite(u + i, 1, len, out);
            i += len;
            continue;
        }
        i++;
    }
}
void put_html(FILE *out, const std::string &s) { put_html(out, s.c_str()); }

/* A JSON string inside a <script> element: "<" written as \u003c so that
 * no name can end the element. */
void put_script_string(FILE *out, const std::string &text) {
    // The length stops at the first NUL, as in put_html, so a name reads the same in the legend
    // and in the data.
    size_t n = strlen(text.c_str());
    std::string buf(TEXTESC_JSON_MAX(n), '\0');
    // The result has to bring its own quotes, since write_page puts none around it.
    size_t len = textesc_json(buf.data(), text.c_str(), n);
    for (size_t i = 0; i < len; i++) {
        // In JSON a "<" can only stand inside a string, so the escape is valid wherever it lands,
        // and JSON.parse turns it back into the character.
        if (buf[i] == '<') fputs("\\u003c", out);
        else putc(buf[i], out);
    }
}

// Divides by 1024 until the value is below 1024 or the unit is TiB, then keeps about three digits:
// 1536 gives "1.50 KiB", 20480 gives "20.0 KiB". The function hb in kScript uses the same limits;
// change both together, or the axis and the pointer's values will differ in style.
std::string human_bytes(double v) {
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (v >= 1024 && u < 4) v /= 1024, u++;
    if (u == 0) return printf_text("%.0f B", v);
    return printf_text(v < 10 ? "%.2f %s" : v < 100 ? "%.1f %s" : "%.0f %s", v, units[u]);
}

// Short forms for the y axis of the blocks chart: 9999 stays as it is, 10000 becomes "10k" and
// 1234567 becomes "1.23M". The table and the pointer show whole counts instead.
std::string human_count(double v) {
    if (v >= 1e9) return printf_text("%.3gG", v / 1e9);
    if (v >= 1e6) return printf_text("%.3gM", v / 1e6);
    if (v >= 1e4) return printf_text("%.3gk", v / 1e3);
    return printf_text("%.0f", v);
}

// The unit follows from `span`, not from `ms`, so that all ticks of one axis share it: over a span
// of 12000 ms the tick at 2000 reads "2 s", not "2.00 s".
std::string human_time(double ms, double span) {
    if (span >= 600000) return printf_text("%.1f min", ms / 60000);
    if (span >= 10000) return printf_text("%.0f s", ms / 1000);
    if (span >= 2000) return printf_text("%.1f s", ms / 1000);
    return printf_text("%.2f s", ms / 1000);
}

/* A tick step of 1, 2 or 5 times a power of `base` (10, or 1024 for
 * bytes), with about `want` steps up to `max`. */
double nice_step(double max, int want, bool bytes) {
    // Zero has no logarithm; a step of 1 gives an empty chart an axis from 0 to 1.
    if (max <= 0) return 1;
    double raw = max / want;
    double base = 1;
    if (bytes) {
        while (base * 1024 <= raw) base *= 1024;
        // With the power of 1024 taken out, the 1-2-5 rule works on the figure as it is labelled.
        // For a maximum of 9 MiB and 5 steps, raw becomes 1.8 with base 1 MiB, and the step comes
        // out as 2 MiB.
        raw /= base;
    }
    double mag = pow(10, floor(log10(raw)));
    double f = raw / mag;
    // The factor is rounded up, so the steps number about `want` or fewer. 12000 ms in 8 steps
    // gives raw 1500, factor 1.5 and a step of 2000.
    double step = (f <= 1 ? 1 : f <= 2 ? 2 : f <= 5 ? 5 : 10) * mag * base;
    /* A span too small for the logarithm (a sub-normal one): one step. */
    return step > 0 && isfinite(step) ? step : max;
}

}  // namespace

// Libraries whose peaks are both zero get no band. The order made here, largest first and "other"
// last, is also the stacking order from the bottom up and the order of the table's rows.
Bands make_bands(const Plot &p, int top) {
    Bands b;
    std::vector<size_t> idx;
    for (size_t i = 0; i < p.libs.size(); i++)
        if (p.libs[i].peak_blocks > 0 || p.libs[i].peak_bytes > 0) idx.push_back(i);
    /* The largest peaks first; equal ones in the order of the file. */
    std::stable_sort(idx.begin(), idx.end(),
                     [&](size_t a, size_t c) { return p.libs[a].peak_bytes > p.libs[c].peak_bytes; });
    size_t used = idx.size();
    // "other" takes one of the `top` places: with top 6, six libraries get six bands, while nine
    // get five of their own and an "other" of four. It therefore stands for at least two
    // libraries. `top` must be 1 or more, or the subtraction wraps; with 1, "other" may be the
    // only band.
    size_t own = used <= (size_t)top ? used : (size_t)top - 1;
    b.has_other = used > (size_t)top;
    b.bands.resize(own + (b.has_other ? 1 : 0));
    for (Band &band : b.bands)
        for (int m = 0; m < 2; m++) band.values[m].assign(p.t.size(), 0);
    for (size_t k = 0; k < own; k++) {
        const Library &l = p.libs[idx[k]];
        Band &band = b.bands[k];
        band.label = l.short_label;
        band.whole = l.label;
        for (int m = 0; m < 2; m++) add_library(band.values[m], l, m);
        /* A library's own band has its figures of every sample read. */
        band.peak = {l.peak_bytes, l.peak_blocks};
        band.final = {l.final_bytes, l.final_blocks};
    }
    if (b.has_other) {
        /* "other": the peak of the samples kept and the sum of its
         * libraries' finals. */
        Band &other = b.bands[own];
        other.label = other.whole = "other";
        for (size_t i = own; i < used; i++) {
            const Library &l = p.libs[idx[i]];
            for (int m = 0; m < 2; m++) add_library(other.values[m], l, m);
            other.final[0] += l.final_bytes;
            other.final[1] += l.final_blocks;
        }
        // The peak is taken from the summed values, since libraries may peak at different times:
        // values of 10, 0 and 0, 20 add up to 10, 20, a peak of 20 and not 30.
        for (int m = 0; m < 2; m++)
            for (double v : other.values[m]) other.peak[m] = std::max(other.peak[m], v);
    }
    return b;
}

namespace {

/* The samples drawn: all of them, or evenly spaced ones and the last. */
size_t point_at(const Plot &p, size_t i, size_t npoints) {
    // Maps drawn point i to a sample, rounding down: of 3000 samples and 1500 points, point 1 is
    // sample 2 and point 1000 is sample 2000. The last point is set outright so that rounding
    // cannot miss the final sample. npoints must come from points_of: it is then 1 only for a
    // single sample, which returns early, before the division by npoints - 1.
    size_t n = p.t.size();
    if (npoints == n) return i;
    return i == npoints - 1 ? n - 1 : (size_t)((double)i * (double)(n - 1) / (double)(npoints - 1));
}

size_t points_of(const Plot &p) { return std::min(p.t.size(), kMaxPoints); }

// Draws one measure, m 0 for bytes and 1 for blocks. The plot must hold at least one sample, which
// read_timeline sees to. The blocks chart starts hidden until the script shows it.
void write_chart(FILE *out, const Plot &p, const Bands &b, int m) {
    const char *id = m ? "chart-blocks" : "chart-bytes";
    size_t npoints = points_of(p);
    double t0 = p.t.front(), span = p.t.back() - t0;
    // A single sample has no extent; 1 keeps the divisions by span defined and puts the point at
    // the left edge.
    if (span <= 0) span = 1;
    double max = 0;
    // The maximum is searched over all kept samples, not just the drawn points, so the scale does
    // not depend on which points point_at picks.
    for (size_t s = 0; s < p.t.size(); s++) {
        double sum = 0;
        for (const Band &band : b.bands) sum += band.values[m][s];
        max = std::max(max, sum);
    }
    double step = nice_step(max, 5, !m);
    // Rounded up to a whole number of steps so that the highest grid line is the upper edge: 9 MiB
    // with a step of 2 MiB gives 10 MiB. It is never zero, as the y positions are divided by it.
    double top = max > 0 ? ceil(max / step) * step : step;
    const double w = kChartW - kPadL - kPadR, h = kChartH - kPadT - kPadB;

    // The script computes pointer positions from data-t0 and data-span; 17 significant digits
    // carry a double over exactly.
    fprintf(out, "<svg id=\"%s\" class=\"chart\" viewBox=\"0 0 %d %d\" width=\"%d\" height=\"%d\" "
                 "role=\"img\" aria-label=\"live %s over time\"%s data-top=\"%.17g\" data-t0=\"%.17g\" "
                 "data-span=\"%.17g\">\n",
            id, kChartW, kChartH, kChartW, kChartH, m ? "blocks" : "bytes", m ? " style=\"display:none\"" : "",
            top, t0, span);
    /* grid and y axis */
    for (double v = 0; v <= top + step / 2; v += step) {
        // SVG's y grows downwards, so 0 lies at 372 and `top` at 16. The half step of slack in the
        // loop keeps the highest line even if repeated addition ends slightly above `top`.
        double y = kPadT + h - v / top * h;
        std::string label = m ? human_count(v) : human_bytes(v);
        fprintf(out, "<line class=\"grid\" x1=\"%d\" x2=\"%d\" y1=\"%.1f\" y2=\"%.1f\"/>"
                     "<text class=\"tick\" x=\"%d\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n",
                kPadL, kChartW - kPadR, y, y, kPadL - 6, y + 4, label.c_str());
    }
    /* x axis */
    double tstep = nice_step(span, 8, false);
    // The span is seldom a whole number of steps, so the slack is only a thousandth of one: enough
    // for rounding, too little for a tick visibly beyond the right edge. v counts from the first
    // sample, whatever its own time is.
    for (double v = 0; v <= span + tstep / 1000; v += tstep) {
        double x = kPadL + v / span * w;
        std::string label = human_time(v, span);
        fprintf(out, "<line class=\"axis\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%d\" y2=\"%d\"/>"
                     "<text class=\"tick\" x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">%s</text>\n",
                x, x, kChartH - kPadB, kChartH - kPadB + 5, x, kChartH - kPadB + 19, label.c_str());
    }
    fprintf(out, "<text class=\"axis-title\" x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">time since "
                 "start</text>\n<text class=\"axis-title\" transform=\"translate(16 %.1f) rotate(-90)\" "
                 "text-anchor=\"middle\">live %s</text>\n",
            kPadL + w / 2, kChartH - 8, kPadT + h / 2, m ? "blocks" : "bytes");
    /* bands, bottom first */
    std::vector<double> base(npoints, 0), upper(npoints, 0);
    // `base` is the upper edge of all bands below and `upper` that edge plus this band. Bands of 3
    // and 4 thus cover 0 to 3 and 3 to 7.
    for (size_t k = 0; k < b.bands.size(); k++) {
        const Band &band = b.bands[k];
        const char *color = b.color(k);
        fprintf(out, "<path class=\"series\" data-band=\"%zu\" data-library=\"", k);
        put_html(out, band.whole);
        fprintf(out, "\" fill=\"%s\" stroke=\"%s\" d=\"", color, color);
        for (size_t i = 0; i < npoints; i++) {
            size_t s = point_at(p, i, npoints);
            upper[i] = base[i] + band.values[m][s];
            fprintf(out, "%s%.1f %.1f", i ? " L" : "M", kPadL + (p.t[s] - t0) / span * w, kPadT + h - upper[i] / top * h);
        }
        // The outline runs along the upper edge from left to right and returns here along the base
        // from right to left, through the same samples, before Z closes it.
        for (size_t i = npoints; i-- > 0;) {
            size_t s = point_at(p, i, npoints);
            fprintf(out, " L%.1f %.1f", kPadL + (p.t[s] - t0) / span * w, kPadT + h - base[i] / top * h);
        }
        fputs(" Z\"><title>", out);
        put_html(out, band.whole);
        fputs("</title></path>\n", out);
        base = upper;
    }
    // These come after the bands because SVG paints later elements on top and gives the pointer to
    // the topmost. The rectangle must be transparent, not fill="none", which would catch no
    // pointer events inside it. The script takes its x and width as the plot area.
    fprintf(out, "<line class=\"cursor\" x1=\"0\" x2=\"0\" y1=\"%d\" y2=\"%d\" style=\"display:none\"/>\n"
                 "<rect class=\"hover\" x=\"%d\" y=\"%d\" width=\"%.1f\" height=\"%.1f\" fill=\"transparent\"/>\n"
                 "</svg>\n",
            kPadT, kChartH - kPadB, kPadL, kPadT, w, h);
}

// The class names and ids must match those written by write_chart and write_page. #tip is placed
// relative to .wrap, and its pointer-events:none keeps it from taking the mouse away from the
// hover rectangle.
const char kStyle[] =
    "body{font:14px/1.4 system-ui,sans-serif;margin:24px;color:#222;background:#fff}"
    "h1{font-size:20px;margin:0 0 4px;overflow-wrap:anywhere}p.sub{margin:0 0 12px;color:#555}"
    ".controls{margin:8px 0}.controls label{margin-right:16px}"
    ".wrap{position:relative;display:inline-block}"
    ".chart .grid{stroke:#e4e4e4}.chart .axis{stroke:#888}.chart .tick{font-size:11px;fill:#555}"
    ".chart .axis-title{font-size:12px;fill:#333}.chart path.series{fill-opacity:.85;stroke-width:.5}"
    ".chart .cursor{stroke:#333;stroke-dasharray:3 3}"
    "#tip{position:absolute;pointer-events:none;background:rgba(255,255,255,.95);border:1px solid #aaa;"
    "padding:6px 8px;font-size:12px;display:none;white-space:nowrap}"
    "#tip .sw,.legend .sw{display:inline-block;width:10px;height:10px;margin-right:6px}"
    ".legend{list-style:none;padding:0;margin:8px 0;display:flex;flex-wrap:wrap;gap:6px 18px}"
    "table{border-collapse:collapse;margin-top:16px}th,td{padding:4px 10px;border-bottom:1px solid #ddd}"
    "td.n,th.n{text-align:right;font-variant-numeric:tabular-nums}";

// Turns the pointer's x into viewBox units, then into a time, and finds the nearest sample by
// binary search, so the times must ascend. That index serves D.t and each band's values alike.
// Names go in as text nodes, so outerHTML escapes them before they are inserted as markup. The
// text must never contain a closing script tag, which would end the element early.
const char kScript[] =
    "(function(){'use strict';\n"
    "var D=JSON.parse(document.getElementById('grebe-data').textContent);\n"
    "var mode=0,tip=document.getElementById('tip');\n"
    "function hb(v){var u=['B','KiB','MiB','GiB','TiB'],i=0;while(v>=1024&&i<4){v/=1024;i++;}"
    "return i?v.toFixed(v<10?2:v<100?1:0)+' '+u[i]:Math.round(v)+' B';}\n"
    "function hc(v){return Math.round(v).toLocaleString('en-US');}\n"
    "function show(m){mode=m;['chart-bytes','chart-blocks'].forEach(function(id,i){"
    "document.getElementById(id).style.display=i===m?'':'none';});tip.style.display='none';}\n"
    "document.getElementById('mode-bytes').addEventListener('change',function(){show(0);});\n"
    "document.getElementById('mode-blocks').addEventListener('change',function(){show(1);});\n"
    "['chart-bytes','chart-blocks'].forEach(function(id,m){\n"
    " var svg=document.getElementById(id),r=svg.querySelector('rect.hover'),c=svg.querySelector('line.cursor');\n"
    " var t0=+svg.dataset.t0,span=+svg.dataset.span,x0=+r.getAttribute('x'),w=+r.getAttribute('width');\n"
    " r.addEventListener('mousemove',function(ev){\n"
    "  var b=svg.getBoundingClientRect(),x=(ev.clientX-b.left)*svg.viewBox.baseVal.width/b.width;\n"
    "  var t=t0+(x-x0)/w*span,lo=0,hi=D.t.length-1;\n"
    "  while(lo<hi){var mid=(lo+hi)>>1;if(D.t[mid]<t)lo=mid+1;else hi=mid;}\n"
    "  if(lo>0&&Math.abs(D.t[lo-1]-t)<Math.abs(D.t[lo]-t))lo--;\n"
    "  var cx=x0+(D.t[lo]-t0)/span*w;c.setAttribute('x1',cx);c.setAttribute('x2',cx);c.style.display='';\n"
    "  var f=m?hc:hb,sum=0,rows='';\n"
    "  for(var k=D.bands.length-1;k>=0;k--){var v=D.bands[k].v[m][lo];sum+=v;\n"
    "   var row=document.createElement('div'),sw=document.createElement('span');sw.className='sw';"
    "sw.style.background=D.bands[k].color;row.appendChild(sw);"
    "row.appendChild(document.createTextNode(D.bands[k].name+': '+f(v)));rows+=row.outerHTML;}\n"
    "  tip.innerHTML='';var head=document.createElement('b');head.textContent=(D.t[lo]/1000).toFixed(2)+' s, total '+f(sum);\n"
    "  tip.appendChild(head);tip.insertAdjacentHTML('beforeend',rows);\n"
    "  var wb=svg.parentNode.getBoundingClientRect();tip.style.display='block';\n"
    "  tip.style.left=(ev.clientX-wb.left+14)+'px';tip.style.top=(ev.clientY-wb.top+10)+'px';});\n"
    " r.addEventListener('mouseleave',function(){tip.style.display='none';c.style.display='none';});\n"
    "});\n"
    "document.body.setAttribute('data-ready','1');\n"
    "})();\n";

/* The values at the samples drawn: the page's data for the pointer holds
 * no more points than the chart, however long the run. */
void write_numbers(FILE *out, const Plot &p, const std::vector<double> &v) {
    // The same points as write_chart picks, so index i here is vertex i of each path. Values must
    // be finite: JSON has no form for infinity or NaN.
    size_t npoints = points_of(p);
    putc('[', out);
    for (size_t i = 0; i < npoints; i++) fprintf(out, "%s%.17g", i ? "," : "", v[point_at(p, i, npoints)]);
    putc(']', out);
}

// Write errors are not looked at here; they stay in the stream's error flag, which write_output
// tests at the end.
void write_page(FILE *out, const Plot &p, const Bands &b, const std::string &title) {
    // The policy makes the browser refuse everything but inline styles and scripts, so an image or
    // font added to the page later would not load unless this is changed too.
    fputs("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
          "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
          "style-src 'unsafe-inline'; script-src 'unsafe-inline'\">\n<title>",
          out);
    put_html(out, title);
    fprintf(out, "</title>\n<style>%s</style></head>\n<body>\n<h1>", kStyle);
    put_html(out, title);
    double span = p.t.back() - p.t.front();
    std::string kept = p.stride > 1 ? printf_text(" (one in %zu drawn)", p.stride) : std::string();
    // The sample count is of those read, before any thinning, and the library count includes those
    // without a band because their peaks are zero.
    fprintf(out, "</h1>\n<p class=\"sub\">%zu samples%s over %s, every %.0f ms%s; %zu libraries%s.</p>\n",
            p.raw_samples, kept.c_str(), human_time(span, span).c_str(), p.interval_ms,
            p.final_seen ? ", the last at exit" : "", p.libs.size(),
            b.has_other ? ", the smaller ones added up as \"other\"" : "");
    fputs("<div class=\"controls\"><label><input type=\"radio\" name=\"mode\" id=\"mode-bytes\" checked> "
          "live bytes</label><label><input type=\"radio\" name=\"mode\" id=\"mode-blocks\"> live "
          "blocks</label></div>\n<div class=\"wrap\">\n",
          out);
    write_chart(out, p, b, 0);
    write_chart(out, p, b, 1);
    fputs("<div id=\"tip\"></div>\n</div>\n<ul class=\"legend\">\n", out);
    // Backwards, so that the legend lists the bands from top to bottom as they are stacked; the
    // script's pointer values run the same way.
    for (size_t k = b.bands.size(); k-- > 0;) {
        fprintf(out, "<li data-band=\"%zu\" title=\"", k);
        put_html(out, b.bands[k].whole);
        fprintf(out, "\"><span class=\"sw\" style=\"background:%s\"></span>", b.color(k));
        put_html(out, b.bands[k].label);
        fputs("</li>\n", out);
    }
    fputs("</ul>\n<table id=\"peaks\"><thead><tr><th>library</th><th class=\"n\">peak bytes</th>"
          "<th class=\"n\">final bytes</th><th class=\"n\">peak blocks</th><th class=\"n\">final "
          "blocks</th></tr></thead><tbody>\n",
          out);
    for (const Band &band : b.bands) {
        // The full name is added as a tooltip only where the label was shortened. The comparison
        // ends at a NUL, like the text put_html writes.
        if (strcmp(band.label.c_str(), band.whole.c_str()) != 0) {
            fputs("<tr><td title=\"", out);
            put_html(out, band.whole);
            fputs("\">", out);
        } else {
            fputs("<tr><td>", out);
        }
        put_html(out, band.label);
        // Byte figures are shown rounded, with the exact number in the title attribute.
        fprintf(out, "</td><td class=\"n\" title=\"%.0f\">%s</td><td class=\"n\" title=\"%.0f\">%s</td>"
                     "<td class=\"n\">%.0f</td><td class=\"n\">%.0f</td></tr>\n",
                band.peak[0], human_bytes(band.peak[0]).c_str(), band.final[0], human_bytes(band.final[0]).c_str(),
                band.peak[1], band.final[1]);
    }
    fputs("</tbody></table>\n<script type=\"application/json\" id=\"grebe-data\">{\"t\":", out);
    write_numbers(out, p, p.t);
    fputs(",\"bands\":[", out);
    for (size_t k = 0; k < b.bands.size(); k++) {
        fputs(k ? ",{\"name\":" : "{\"name\":", out);
        // Entities are not decoded inside a script element, so put_html would corrupt the name
        // here.
        put_script_string(out, b.bands[k].label);
        fprintf(out, ",\"color\":\"%s\",\"v\":[", b.color(k));
        // Bytes first, then blocks: the script picks between them with the chart's index m.
        write_numbers(out, p, b.bands[k].values[0]);
        putc(',', out);
        write_numbers(out, p, b.bands[k].values[1]);
        fputs("]}", out);
    }
    // The script runs as soon as it is parsed, so the data and all elements it looks up must come
    // before it.
    fprintf(out, "]}</script>\n<script>%s</script>\n</body></html>\n", kScript);
}

}  // namespace

/* Writes the page beside `output` and renames it over it: a reader never
 * sees half a page. */
bool write_output(const std::string &output, const Plot &p, const Bands &b, const std::string &title) {
    // The temporary file sits in the same folder because rename cannot cross file systems; the PID
    // keeps two processes writing the same page apart.
    std::string tmp = output + ".tmp." + std::to_string(getpid());
    /* What the page replaces must be a regular file of this user too: the
     * rename would put the page in place of a link, a FIFO, or another
     * user's file in a shared folder. */
    const char *why = nullptr;
    struct stat was;
    // lstat looks at a link itself, where stat would report its target. If it fails, as for a page
    // that does not exist yet, `why` stays null and outfile_open decides.
    if (lstat(output.c_str(), &was) == 0) {
        if (S_ISLNK(was.st_mode)) why = "a symbolic link (not followed)";
        else if (!S_ISREG(was.st_mode)) why = "not a regular file";
        else if (was.st_uid != geteuid()) why = "owned by another user";
        else if (was.st_nlink != 1) why = "has more than one name (hard link)";
    }
    int fd = why ? -1 : outfile_open(tmp.c_str(), OUTFILE_TRUNCATE, &why);
    FILE *out = fd >= 0 ? fdopen(fd, "w") : nullptr;
    // When fdopen fails the descriptor still has to be closed here. fd keeps its value, which
    // tells the branch below that the temporary file was created and must be removed.
    if (fd >= 0 && !out) close(fd);
    if (!out) {
        grebe::error("cannot write {}: {}", output, why ? why : strerror(errno));
        if (fd >= 0) unlink(tmp.c_str());
        return false;
    }
    write_page(out, p, b, title);
    // ferror has to be asked before fclose ends the stream. fclose is checked as well because it
    // flushes the last buffer and may be the first to meet a full disk.
    bool bad = ferror(out) != 0;
    bad |= fclose(out) != 0;
    // The rename is tried only after a complete write, so on a failure the earlier page stays as
    // it was and only the temporary file goes.
    if (bad || rename(tmp.c_str(), output.c_str()) != 0) {
        grebe::error("cannot write {}: {}", output, strerror(errno));
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace grebe::plot
