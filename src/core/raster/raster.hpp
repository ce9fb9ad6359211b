// Training samples of the segmentation heads: per-class 0/1 target masks drawn straight at the
// network's S x S input from annotations in source-image pixels, and the image side (read,
// stretch to S x S, RGB, normalise into channel-first floats).
//
// Masks live in one (C, S, S) uint8 buffer, plane c for class c. Everything here is plain,
// single-threaded C++ on caller-owned memory, safe to run in forked data-loader workers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace quorel::raster {

struct Keypoint {
  int channel;
  double x, y;
};

struct Shape {
  int channel;
  std::vector<std::array<double, 2>> points;
};

// Where a keypoint's disk is centred on the S x S grid: x * S / orig_w and y * S / orig_h in
// double precision, rounded half to even; nullopt when the centre falls outside the grid.
// A NaN or infinite coordinate throws InvalidArgument, as Python's round() refuses it.
std::optional<cv::Point> keypoint_centre(double x, double y, int orig_w, int orig_h, int S);

// A polygon or polyline vertex on the grid: the coordinate as float32, times S, divided by the
// source size, each step in float32, then truncated toward zero to int32 (out-of-range values
// become INT32_MIN, as a float-to-int32 cast on x86 gives).
cv::Point shape_vertex(double x, double y, int orig_w, int orig_h, int S);

// Each draws value 1 into plane `channel` of `masks` ((C, S, S), C planes). Entries whose
// channel lies outside [0, C) draw nothing. Drawings are clipped to the grid.
void draw_disks(std::uint8_t* masks, int C, int S, std::span<const Keypoint> points, int orig_w, int orig_h,
                int radius);
void fill_polygons(std::uint8_t* masks, int C, int S, std::span<const Shape> shapes, int orig_w, int orig_h);
// Open chains (last point not joined to the first), `thickness` pixels wide.
void draw_polylines(std::uint8_t* masks, int C, int S, std::span<const Shape> shapes, int orig_w, int orig_h,
                    int thickness);

// The S x S plane c of a (C, S, S) buffer as a Mat header.
cv::Mat plane(std::uint8_t* masks, int S, int c);

// Reads an image file as 8-bit BGR (OpenCV's reader, then its in-memory decoder for a regular
// file it could not open). Empty when neither gives an image.
cv::Mat read_bgr(const std::string& path);

// Stretches `bgr` to S x S with area interpolation and writes it in RGB order into `rgb_out`
// (an S x S CV_8UC3 Mat whose memory the caller owns).
void stretch_to_rgb(const cv::Mat& bgr, int S, cv::Mat& rgb_out);

// (p / 255 - mean[c]) / std[c] in float32 for every pixel p of channel c of the (H, W, 3) uint8
// image, written channel-first into `out` (3 * H * W floats).
void normalise_chw(const cv::Mat& rgb, const std::array<float, 3>& mean, const std::array<float, 3>& std_,
                   float* out);

// uint8 values to float32, element by element.
void to_float(std::span<const std::uint8_t> in, float* out);

// Sets OpenCV to one thread in a process forked from the one that loaded us (a data-loader
// worker), once per process, before any OpenCV work there: a thread pool inherited through fork
// has no threads behind it.
void single_thread_after_fork();

}  // namespace quorel::raster
