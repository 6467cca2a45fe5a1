// Build-time renderer of the application icon.
//
//   tw_icon_gen --source <icon.json> --window-size <n> --out <dir> [--png-sizes 32,128,256]
//
// The icon's one source is a vector drawing (config/icon.json): a canvas of `canvas` units, a
// background colour filling it, and polygons in the mark colour. Every output is rendered from
// it at its own size:
//   <dir>/window.rgba            the default window icon, n x n raw RGBA (compiled into the
//                                program); drawn without antialiasing, so it holds only the two
//                                colours of the source
//   <dir>/<s>x<s>/tidewick.png   one PNG per size: the one at the window icon's size drawn like
//                                the window icon, the larger ones with smooth edges
// Any problem ends the tool with a message naming the file and the step.
#include <cairo.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Point {
    double x, y;
};

struct Drawing {
    double canvas = 0;
    unsigned char background[3]{};
    unsigned char mark[3]{};
    std::vector<std::vector<Point>> shapes;
};

void read_colour(const json& v, unsigned char out[3], const std::string& where) {
    if (!v.is_array() || v.size() != 3) throw Failure(where + ": a colour is [r, g, b]");
    for (std::size_t i = 0; i < 3; ++i) {
        if (!v[i].is_number_unsigned() || v[i].get<unsigned>() > 255)
            throw Failure(where + ": colour channels are 0..255");
        out[i] = static_cast<unsigned char>(v[i].get<unsigned>());
    }
}

Drawing read_drawing(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure(path.string() + ": cannot be read");
    std::stringstream text;
    text << in.rdbuf();
    json doc;
    try {
        doc = json::parse(text.str());
    } catch (const json::exception& e) {
        throw Failure(path.string() + ": " + e.what());
    }
    const std::string where = path.string();
    Drawing d;
    if (!doc.contains("canvas") || !doc["canvas"].is_number() || doc["canvas"].get<double>() <= 0)
        throw Failure(where + ": `canvas` must be a positive number");
    d.canvas = doc["canvas"].get<double>();
    if (!doc.contains("background") || !doc.contains("mark")) throw Failure(where + ": `background` and `mark` are needed");
    read_colour(doc["background"], d.background, where + " background");
    read_colour(doc["mark"], d.mark, where + " mark");
    if (!doc.contains("shapes") || !doc["shapes"].is_array()) throw Failure(where + ": `shapes` must be a list");
    for (const json& shape : doc["shapes"]) {
        if (!shape.is_array() || shape.size() < 3) throw Failure(where + ": a shape is a list of at least 3 points");
        std::vector<Point> points;
        for (const json& p : shape) {
            if (!p.is_array() || p.size() != 2 || !p[0].is_number() || !p[1].is_number())
                throw Failure(where + ": a point is [x, y]");
            points.push_back({p[0].get<double>(), p[1].get<double>()});
        }
        d.shapes.push_back(std::move(points));
    }
    return d;
}

// Draws the icon at size x size pixels; `crisp` turns antialiasing off.
cairo_surface_t* render(const Drawing& d, int size, bool crisp) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    cairo_set_antialias(cr, crisp ? CAIRO_ANTIALIAS_NONE : CAIRO_ANTIALIAS_BEST);
    cairo_set_source_rgb(cr, d.background[0] / 255.0, d.background[1] / 255.0, d.background[2] / 255.0);
    cairo_paint(cr);
    const double scale = size / d.canvas;
    cairo_scale(cr, scale, scale);
    cairo_set_source_rgb(cr, d.mark[0] / 255.0, d.mark[1] / 255.0, d.mark[2] / 255.0);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    for (const auto& shape : d.shapes) {
        cairo_move_to(cr, shape[0].x, shape[0].y);
        for (std::size_t i = 1; i < shape.size(); ++i) cairo_line_to(cr, shape[i].x, shape[i].y);
        cairo_close_path(cr);
    }
    cairo_fill(cr);
    const cairo_status_t status = cairo_status(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        throw Failure(std::string("drawing the icon at ") + std::to_string(size) + " px: " +
                      cairo_status_to_string(status));
    }
    return surface;
}

// The surface's pixels as RGBA bytes, row by row from the top (the drawing is fully opaque, so
// cairo's premultiplied native-endian words hold the plain colour).
std::string rgba_of(cairo_surface_t* surface) {
    const int w = cairo_image_surface_get_width(surface);
    const int h = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    std::string out;
    out.reserve(std::size_t(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::size_t(y) * stride);
        for (int x = 0; x < w; ++x) {
            const std::uint32_t px = row[x];
            out += static_cast<char>((px >> 16) & 0xff);
            out += static_cast<char>((px >> 8) & 0xff);
            out += static_cast<char>(px & 0xff);
            out += static_cast<char>((px >> 24) & 0xff);
        }
    }
    return out;
}

// Writes only when the content differs, so an unchanged icon recompiles nothing.
void write_if_changed(const fs::path& path, const std::string& content) {
    std::ifstream old(path, std::ios::binary);
    if (old) {
        std::stringstream text;
        text << old.rdbuf();
        if (text.str() == content) return;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw Failure(path.string() + ": cannot be written");
}

std::vector<int> parse_sizes(const std::string& text) {
    std::vector<int> sizes;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        std::size_t used = 0;
        int n = 0;
        try {
            n = std::stoi(item, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used != item.size() || n < 1 || n > 1024) throw Failure("--png-sizes: `" + item + "` is not a size of 1..1024");
        sizes.push_back(n);
    }
    return sizes;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> opt;
    for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
    if (argc % 2 == 0 || !opt.count("--source") || !opt.count("--window-size") || !opt.count("--out")) {
        std::fprintf(stderr, "usage: %s --source <icon.json> --window-size <n> --out <dir> [--png-sizes 32,128,256]\n",
                     argv[0]);
        return 2;
    }
    try {
        const Drawing drawing = read_drawing(opt["--source"]);
        const int window_size = parse_sizes(opt["--window-size"]).at(0);
        const std::vector<int> sizes = parse_sizes(opt.count("--png-sizes") ? opt["--png-sizes"] : "32,128,256");
        const fs::path out = opt["--out"];
        fs::create_directories(out);

        cairo_surface_t* window = render(drawing, window_size, true);
        write_if_changed(out / "window.rgba", rgba_of(window));
        cairo_surface_destroy(window);

        for (int size : sizes) {
            const std::string name = std::to_string(size) + "x" + std::to_string(size);
            fs::create_directories(out / name);
            cairo_surface_t* surface = render(drawing, size, size <= window_size);
            const fs::path png = out / name / "tidewick.png";
            const cairo_status_t st = cairo_surface_write_to_png(surface, png.c_str());
            cairo_surface_destroy(surface);
            if (st != CAIRO_STATUS_SUCCESS)
                throw Failure(png.string() + ": writing the PNG: " + cairo_status_to_string(st));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tw_icon_gen: %s\n", e.what());
        return 1;
    }
    return 0;
}
