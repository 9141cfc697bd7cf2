/*
 * Builds an SVG page in memory and writes it at the end: each drawing call appends an element to
 * one stream, so later elements lie over earlier ones, and Save wraps them in the svg element.
 * Only Text escapes what it is given; attributes, fills and path data go in unchanged.
 */
#include "ctl_svg.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "ctl.h"

namespace brenikctl {
namespace {

std::string Coordinates(const Svg::Points& points) {
  std::string s;
  char buf[48];
  for (const auto& p : points) {
    // The points (1,2) and (3.5,4) give "1.0,2.0 3.5,4.0".
    std::snprintf(buf, sizeof buf, "%s%.1f,%.1f", s.empty() ? "" : " ", p.first, p.second);
    s += buf;
  }
  return s;
}

}  // namespace

Svg::Svg(double width, double height) : width_(width), height_(height) {
  body_ << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
}

void Svg::Text(double x, double y, const std::string& text, const std::string& fill) {
  body_ << "<text x=\"" << x << "\" y=\"" << y << "\" font-size=\"12\""
        << (fill.empty() ? "" : " fill=\"" + fill + "\"") << ">" << Escape(text) << "</text>\n";
}

void Svg::Polyline(const Points& points, const std::string& attributes) {
  body_ << "<polyline " << attributes << " points=\"" << Coordinates(points) << "\"/>\n";
}

void Svg::Path(const std::string& d, const std::string& attributes) {
  body_ << "<path d=\"" << d << "\" " << attributes << "/>\n";
}

void Svg::Dots(const Points& points, const std::string& fill, double radius) {
  body_ << "<g fill=\"" << fill << "\">";
  char buf[80];
  for (const auto& p : points) {
    std::snprintf(buf, sizeof buf, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"%g\"/>", p.first, p.second, radius);
    body_ << buf;
  }
  body_ << "</g>\n";
}

void Svg::Save(const std::string& file) {
  std::ofstream out(file);
  out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width_ << "\" height=\"" << height_
      << "\" viewBox=\"0 0 " << width_ << " " << height_ << "\">\n"
      << body_.str() << "</svg>\n";
  // The flush forces buffered text out, so a failed open and a failed write both show here.
  if (!out.flush()) throw Failure("cannot write " + file);
}

// Works character by character, so the & of an entity just written is not escaped again.
std::string Svg::Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

void CheckWritable(const std::string& file) {
  // Asked before the open, because O_CREAT would make the file exist. Without O_TRUNC, an existing
  // drawing keeps its content.
  const bool existed = access(file.c_str(), F_OK) == 0;
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw Failure("cannot write " + file + ": " + std::strerror(errno));
  close(fd);
  if (!existed) unlink(file.c_str());
}

}  // namespace brenikctl
