// The main window on screens of several sizes, under a window manager that keeps a panel's strip
// out of the work area: the window opens inside the work area of its monitor, at the page's full
// 1160 × 800 where that fits and smaller where it does not, and then every control of every page
// can be scrolled to and is the topmost thing at its place (nothing cut off, nothing on top of it).
// On a screen from 800 px wide, no page is wider than the window: nothing scrolls sideways.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/process.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using tw::json::Json;
using tw::testing::Desktop;
using tw::testing::Screen;
using tw::testing::Started;
using tw::testing::TempHome;
using tw::testing::WindowManager;

// Runs in the page: waits until the window has settled its size (no resize for a second), then
// visits every page (the Usage page in every range) in English and in German, whose texts are the
// widest of the nine tables, and
//  - checks each visible control: scrolled into view as far as the user could scroll it, it lies
//    inside the viewport and is what the viewport shows at its centre (or 20 pixels into it, for a
//    large one);
//  - lists what sticks out sideways: the document or the content area scrolling sideways, any
//    element or text of the content reaching past the viewport or past a box that clips or scrolls
//    it sideways, and any box laid over another (the chart's legend buttons, the month names over
//    the heatmap) reaching out of the box it is placed in. Text kept for assistive technology only
//    is clipped to a pixel on purpose and left out.
const char kVisitPages[] = R"(
    const sleep = (ms) => new Promise(r => setTimeout(r, ms));
    const until = async (what, condition) => {
      for (let i = 0; i < 300; i++, await sleep(50)) if (condition()) return;
      throw new Error('waiting for ' + what + ' timed out');
    };
    await new Promise(done => {
      let timer;
      const again = () => { clearTimeout(timer); timer = setTimeout(done, 1000); };
      addEventListener('resize', again);
      again();
    });
    const show = async (path) => {
      history.pushState(null, '', path);
      dispatchEvent(new PopStateEvent('popstate'));
      await sleep(600);
    };
    // The language as the Settings page's select sets it.
    const choose = async (language) => {
      await show('/settings');
      const select = document.querySelector('select[aria-labelledby="language-title"]');
      select.value = language;
      select.dispatchEvent(new Event('change', {bubbles: true}));
      await until('the language ' + language,
                  () => JSON.parse(localStorage.getItem('appSettings') || '{}').language === language);
      await sleep(300);
    };
    const describe = (node) => node.nodeType === Node.TEXT_NODE ? JSON.stringify(node.textContent.trim().slice(0, 40))
                                                                : node.outerHTML.slice(0, 80);
    const sideways = () => {
      const found = [];
      const root = document.scrollingElement, content = document.querySelector('main.content');
      if (root.scrollWidth > root.clientWidth) found.push('the document scrolls sideways: ' + root.scrollWidth + ' px');
      if (content.scrollWidth > content.clientWidth) found.push('the content area scrolls sideways: ' + content.scrollWidth + ' px');
      const clips = new Map();
      const clipsSideways = (box) => {
        if (!clips.has(box)) clips.set(box, /hidden|clip|auto|scroll/.test(getComputedStyle(box).overflowX));
        return clips.get(box);
      };
      // Only the outermost of the nodes that stick out is named, not everything inside it.
      let named = null;
      const name = (node, what) => { found.push(describe(node) + what); named = node; };
      const walker = document.createTreeWalker(content, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const text = node.nodeType === Node.TEXT_NODE;
        const el = text ? node.parentElement : node;
        if ((text && !node.textContent.trim()) || el.closest('.visually-hidden') || named?.contains(node)) continue;
        let rects;
        if (text) {
          const range = document.createRange();
          range.selectNodeContents(node);
          rects = [...range.getClientRects()];
        } else {
          rects = [...node.getClientRects()];
        }
        rects = rects.filter(r => r.width > 0 && r.height > 0);
        if (rects.length === 0) continue;
        const left = Math.min(...rects.map(r => r.left)), right = Math.max(...rects.map(r => r.right));
        let from = 0, to = innerWidth, by = 'the viewport';
        for (let box = text ? el : el.parentElement; box; box = box.parentElement) {
          if (!clipsSideways(box)) continue;
          const r = box.getBoundingClientRect();
          if (r.left + box.clientLeft > from) from = r.left + box.clientLeft;
          if (r.left + box.clientLeft + box.clientWidth < to) { to = r.left + box.clientLeft + box.clientWidth; by = describe(box); }
        }
        const spans = ' spans ' + [left, right].map(Math.round).join('-');
        if (left < from - 0.5 || right > to + 0.5) {
          name(node, spans + ' past ' + by);
        } else if (!text && getComputedStyle(el).position === 'absolute' && el.offsetParent) {
          const box = el.offsetParent.getBoundingClientRect();
          if (left < box.left - 0.5 || right > box.right + 0.5) name(el, spans + ' out of ' + describe(el.offsetParent));
        }
      }
      return found;
    };
    const hidden = [];
    const wide = [];
    const counts = {};
    for (const language of ['en', 'de']) {
      await choose(language);
      for (const path of ['/home', '/models', '/usage', '/notifications', '/settings', '/memory']) {
        await show(path);
        // The heatmap's weeks and the Usage page's chart, drawn from the answer for its range.
        const select = path === '/usage' ? document.querySelector('#usage-range') : null;
        const drawn = () => (!document.querySelector('.heatmap-container') || document.querySelector('.heatmap-week')) &&
                            (!select || (!select.disabled && document.querySelector('#page-usage .chart canvas[data-drawn]')));
        await until('the heatmap and the chart', drawn);
        const controls = [...document.querySelectorAll('button, input, select, textarea, a[href]')]
          .filter(el => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden');
        if (language === 'en') counts[path] = controls.length;
        for (const el of controls) {
          el.scrollIntoView({block: 'center', inline: 'center'});
          // A script may scroll a box that hides its overflow; the user cannot: those go back.
          for (let box = el.parentElement; box; box = box.parentElement) {
            const style = getComputedStyle(box);
            if (/hidden|clip/.test(style.overflowY)) box.scrollTop = 0;
            if (/hidden|clip/.test(style.overflowX)) box.scrollLeft = 0;
          }
          const r = el.getBoundingClientRect();
          const x = r.left + Math.min(r.width / 2, 20), y = r.top + Math.min(r.height / 2, 20);
          const hit = document.elementFromPoint(x, y);
          const inside = r.left >= -0.5 && r.top >= -0.5 && x < innerWidth && y < innerHeight;
          if (!inside || !hit || !(el === hit || el.contains(hit))) {
            hidden.push(language + ' ' + path + ': ' + el.outerHTML.slice(0, 100) + ' at ' + [r.left, r.top, r.width, r.height].map(Math.round).join(',') +
                        ' under ' + (hit ? hit.outerHTML.slice(0, 60) : 'nothing'));
          }
        }
        for (const box of [document.scrollingElement, document.querySelector('main.content')]) box.scrollTo(0, 0);
        wide.push(...sideways().map(p => language + ' ' + path + ': ' + p));
        // Every other range of the Usage page; each chart is a new canvas.
        for (const option of select ? [...select.options].filter(o => o.value !== select.value) : []) {
          const before = document.querySelector('#page-usage .chart canvas');
          select.value = option.value;
          select.dispatchEvent(new Event('change', {bubbles: true}));
          await until('the chart of ' + option.value, () => !before.isConnected && drawn());
          wide.push(...sideways().map(p => language + ' ' + path + ' ' + option.value + ': ' + p));
        }
      }
    }
    return {width: innerWidth, height: innerHeight, scale: devicePixelRatio, counts, hidden, sideways: wide};
)";

struct Rect {
    long x = 0, y = 0, width = 0, height = 0;
};

// The numbers of an X property ("NAME(CARDINAL) = a, b, c, d"); empty when it is not set.
std::vector<long> property(const std::string& display, const std::vector<std::string>& where, const std::string& name) {
    tw::process::Options x;
    x.env["DISPLAY"] = display;
    x.timeout = 10s;
    std::vector<std::string> args = where;
    args.push_back(name);
    auto out = tw::process::run("xprop", args, x);
    std::vector<long> values;
    if (!out.ok() || !out->success()) return values;
    const std::size_t eq = out->out.find(" = ");
    if (eq == std::string::npos) return values;
    std::istringstream in(out->out.substr(eq + 3));
    for (std::string item; std::getline(in, item, ',');) values.push_back(std::stol(item));
    return values;
}

// The part of the screen the window covers as the user sees it, in screen pixels: the X window,
// with the window manager's frame around it and without the undrawn shadow of a window that
// draws its own frame.
Rect visible_frame(const std::string& display, const std::string& window) {
    tw::process::Options x;
    x.env["DISPLAY"] = display;
    x.timeout = 10s;
    auto out = tw::process::run("xwininfo", {"-id", window}, x);
    EXPECT_TRUE(out.ok() && out->success()) << (out.ok() ? out->err : out.error());
    Rect r;
    if (!out.ok()) return r;
    auto number = [&](const std::string& label) {
        const std::size_t at = out->out.find(label);
        return at == std::string::npos ? -1L : std::stol(out->out.substr(at + label.size()));
    };
    r.x = number("Absolute upper-left X:");
    r.y = number("Absolute upper-left Y:");
    r.width = number("Width:");
    r.height = number("Height:");
    const auto frame = property(display, {"-id", window}, "_NET_FRAME_EXTENTS");
    if (frame.size() == 4) {
        r.x -= frame[0];
        r.y -= frame[2];
        r.width += frame[0] + frame[1];
        r.height += frame[2] + frame[3];
    }
    const auto shadow = property(display, {"-id", window}, "_GTK_FRAME_EXTENTS");
    if (shadow.size() == 4) {
        r.x += shadow[0];
        r.y += shadow[2];
        r.width -= shadow[0] + shadow[1];
        r.height -= shadow[2] + shadow[3];
    }
    return r;
}

struct WindowCase {
    const char* name;
    Screen screen;
    int panel;  // the strip kept out of the work area; -1: no window manager at all
    int scale;  // GDK_SCALE
};

// Test names and failure messages show the case by its name, not as raw bytes.
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class WindowOnScreen : public ::testing::TestWithParam<WindowCase> {};

TEST_P(WindowOnScreen, OpensInsideTheWorkAreaAndEveryControlCanBeReached) {
    const WindowCase& c = GetParam();
    Desktop desktop(c.screen);
    std::optional<WindowManager> manager;
    if (c.panel >= 0) manager.emplace(desktop, c.panel);
    TempHome home;
    auto env = tw::testing::desktop_environment(desktop, home);
    env["GDK_SCALE"] = std::to_string(c.scale);

    Started app(tw::testing::harness_path(), env, {"--eval", kVisitPages, "--stay"});
    const auto result = app.line_with("@@RESULT ", 90s);
    ASSERT_TRUE(result) << app.output();
    auto parsed = tw::json::parse_document(result->substr(result->find(' ') + 1));
    ASSERT_TRUE(parsed.ok()) << *result;
    const Json page = *parsed;

    std::optional<std::vector<std::string>> windows = tw::testing::visible_windows(desktop);
    ASSERT_TRUE(tw::testing::eventually([&] {
        windows = tw::testing::visible_windows(desktop);
        return windows && windows->size() == 1;
    })) << app.output();
    const Rect frame = visible_frame(desktop.display(), windows->front());

    Rect area{0, 0, c.screen.width, c.screen.height};
    if (manager) {
        const auto work = property(desktop.display(), {"-root"}, "_NET_WORKAREA");
        ASSERT_GE(work.size(), 4u);
        area = {work[0], work[1], work[2], work[3]};
        ASSERT_EQ(area.height, c.screen.height - c.panel);
    }
    // The window never leaves the work area.
    EXPECT_GE(frame.x, area.x);
    EXPECT_GE(frame.y, area.y);
    EXPECT_LE(frame.x + frame.width, area.x + area.width);
    EXPECT_LE(frame.y + frame.height, area.y + area.height);

    // The page is 1160 × 800 where the window fits around that, and otherwise as large as the
    // work area lets it be (in the page's pixels; the screen's are `scale` times as many).
    EXPECT_EQ(page["scale"], c.scale);
    const long width = page["width"].get<long>(), height = page["height"].get<long>();
    const long chrome_width = frame.width - width * c.scale, chrome_height = frame.height - height * c.scale;
    EXPECT_EQ(width, std::min(1160L, (area.width - chrome_width) / c.scale)) << frame.width;
    EXPECT_EQ(height, std::min(800L, (area.height - chrome_height) / c.scale)) << frame.height;

    EXPECT_EQ(page["hidden"], Json::array()) << page.dump(2);
    // From 800 px wide (in the page's pixels) on, every page fits the window's width.
    if (c.screen.width / c.scale >= 800) {
        EXPECT_EQ(page["sideways"], Json::array()) << page.dump(2);
    }
    for (const char* path : {"/home", "/models", "/usage", "/notifications", "/settings", "/memory"}) {
        EXPECT_GT(page["counts"][path].get<int>(), 0) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Screens, WindowOnScreen,
    ::testing::Values(WindowCase{"Small800x600", {800, 600}, 40, 1},
                      WindowCase{"Laptop1366x768", {1366, 768}, 40, 1},
                      WindowCase{"Laptop1366x768WithoutWindowManager", {1366, 768}, -1, 1},
                      WindowCase{"Laptop1366x768AtDoubleScale", {1366, 768}, 40, 2},
                      WindowCase{"Desktop1600x1200", {1600, 1200}, 40, 1},
                      WindowCase{"Desktop1600x1200AtDoubleScale", {1600, 1200}, 40, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
