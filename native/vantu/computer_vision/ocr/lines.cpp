// Reading order of the word boxes of one image: lines from the top, the
// words of a line from the left.
//
// Only the pair tests run box by box, here in C++; the sorting, selection
// and writing of boxes are numpy's, so bad input fails with numpy's errors.
#include "ocr.hpp"

#include <cstdint>
#include <numeric>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace vantu::ocr {

namespace {

// Whether box two lies on box one's line, given the start and end y of each:
// either of its edges lies within box one's extent, or it spans box one.
// Bounds are inclusive. For Python objects the operators are Python's.
template <class T>
bool same_line(const T& one_start, const T& one_end, const T& two_start, const T& two_end) {
    if (two_start <= one_end && two_start >= one_start) return true;
    if (two_end <= one_end && two_end >= one_start) return true;
    return two_end >= one_end && two_start <= one_start;
}

nb::object y_of(nb::handle box, int point) { return vrt::getitem(vrt::getitem(box, nb::int_(point)), nb::int_(1)); }

// Group the boxes (already sorted by start y) into lines: the first box not
// yet placed is compared with every later box not yet placed, and the ones
// on its line join it. A box that lies between two members of a line but
// off it (possible only when its start y is below its end y) stays for a
// later line, so every box is placed exactly once.
template <class T>
std::vector<std::vector<size_t>> group_lines(const std::vector<T>& start, const std::vector<T>& end) {
    std::vector<size_t> remaining(start.size());
    std::iota(remaining.begin(), remaining.end(), size_t{0});
    std::vector<std::vector<size_t>> lines;
    std::vector<size_t> rest;
    while (!remaining.empty()) {
        size_t first = remaining.front();
        std::vector<size_t> line{first};
        rest.clear();
        for (size_t k = 1; k < remaining.size(); ++k) {
            size_t j = remaining[k];
            if (same_line(start[first], end[first], start[j], end[j]))
                line.push_back(j);
            else
                rest.push_back(j);
        }
        lines.push_back(std::move(line));
        remaining.swap(rest);
    }
    return lines;
}

template <class T>
std::vector<T> values_as(nb::handle column, const char* dtype) {
    std::vector<T> out;
    for (nb::handle v : column.attr("astype"_n)(dtype).attr("tolist"_n)()) out.push_back(nb::cast<T>(v));
    return out;
}

std::vector<nb::object> values_as_objects(nb::handle column) {
    std::vector<nb::object> out;
    nb::object items = vrt::hasattr(column, "tolist") ? column.attr("tolist"_n)() : nb::borrow(column);
    for (nb::handle v : items) out.push_back(nb::borrow(v));
    return out;
}

// Coordinates that C++ compares exactly (booleans, integers and floats of up
// to 64 bits) are compared as C++ numbers; anything else (objects, long
// doubles, ...) as Python compares them, with Python's errors.
std::vector<std::vector<size_t>> lines_of(nb::handle start_column, nb::handle end_column) {
    nb::object dtype = vrt::find_attr(start_column, "dtype");
    if (dtype.is_valid()) {
        std::string kind = vrt::str_utf8(dtype.attr("kind"_n));
        size_t itemsize = nb::cast<size_t>(dtype.attr("itemsize"_n));
        if (kind == "b" || kind == "i")
            return group_lines(values_as<int64_t>(start_column, "int64"), values_as<int64_t>(end_column, "int64"));
        if (kind == "u")
            return group_lines(values_as<uint64_t>(start_column, "uint64"), values_as<uint64_t>(end_column, "uint64"));
        if (kind == "f" && itemsize <= 8)
            return group_lines(values_as<double>(start_column, "float64"), values_as<double>(end_column, "float64"));
    }
    return group_lines(values_as_objects(start_column), values_as_objects(end_column));
}

}  // namespace

bool on_same_line(nb::object box_one, nb::object box_two) {
    nb::object one_start = y_of(box_one, 0), one_end = y_of(box_one, 2);
    nb::object two_start = y_of(box_two, 0), two_end = y_of(box_two, 2);
    return same_line(one_start, one_end, two_start, two_end);
}

nb::object segment_lines(nb::object box_group) {
    nb::object np = VRT_G("np");
    nb::object all = nb::slice(nb::none(), nb::none(), nb::none());
    nb::object sorted = vrt::getitem(
        box_group, np.attr("argsort"_n)(vrt::getitem(box_group, nb::make_tuple(all, 0, 1)), "kind"_a = "stable"));
    nb::object shape = sorted.attr("shape"_n);
    if (nb::cast<size_t>(vrt::getitem(shape, nb::int_(0))) < 2) return sorted;

    nb::object result = np.attr("zeros"_n)(shape, "dtype"_a = np.attr("float64"_n));
    auto lines =
        lines_of(vrt::getitem(sorted, nb::make_tuple(all, 0, 1)), vrt::getitem(sorted, nb::make_tuple(all, 2, 1)));
    size_t position = 0;
    for (const auto& line : lines) {
        nb::list indexes;
        for (size_t i : line) indexes.append(i);
        nb::object members = vrt::getitem(sorted, np.attr("array"_n)(indexes, "dtype"_a = np.attr("intp"_n)));
        nb::object by_x = np.attr("argsort"_n)(vrt::getitem(members, nb::make_tuple(all, 0, 0)), "kind"_a = "stable");
        vrt::setitem(result, nb::slice(position, position + line.size()), vrt::getitem(members, by_x));
        position += line.size();
    }
    return result;
}

}  // namespace vantu::ocr
