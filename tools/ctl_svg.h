// The one SVG writer of brenikctl: a page with text, polylines and dots,
// written out whole or not at all. The data log's plot and the XY table's
// drawing are both made with it.
#pragma once

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace brenikctl {

class Svg {
 public:
  using Points = std::vector<std::pair<double, double>>;

  Svg(double width, double height);

  // fill empty: black.
  void Text(double x, double y, const std::string& text, const std::string& fill = "");
  // attributes: what else the element carries (id, class, stroke, ...),
  // written as given.
  void Polyline(const Points& points, const std::string& attributes);
  void Path(const std::string& d, const std::string& attributes);
  void Dots(const Points& points, const std::string& fill, double radius);

  // Throws Failure when the file cannot be written.
  void Save(const std::string& file);

  static std::string Escape(const std::string& s);

 private:
  std::ostringstream body_;
  double width_, height_;
};

// Fails before anything moves when the drawing could not be written
// afterwards; a file made only to find out is removed again.
void CheckWritable(const std::string& file);

}  // namespace brenikctl
