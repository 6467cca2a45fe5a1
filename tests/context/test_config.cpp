// The compiled-in identity, window, self-update settings, package information and icon.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <string>

#include "platform/context/context.hpp"

using namespace tw::platform::context;

namespace {

// Built once and shared by the tests in this program unit, which only read it through the const
// reference.
const Context& ctx() {
    static const Context c = build_context();
    return c;
}

// Decodes strictly: no characters are skipped, and with no end pointer passed the whole text must
// be valid. On failure it returns a marker text, so that the caller's next check fails with
// something readable.
std::string base64_decode(const std::string& text) {
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return "<invalid base64>";
    // The buffer was sized by the encoded text, which is longer than the result, so the unused
    // tail is cut off here.
    out.resize(len);
    return out;
}

}  // namespace

TEST(ContextConfig, IdentityAndPackage) {
    const Context& c = ctx();
    EXPECT_EQ(c.identity.product_name, "tidewick");
    EXPECT_EQ(c.identity.identifier, "com.quillmere.tidewick");
    EXPECT_EQ(c.identity.version, (SemVer{0, 4, 0, "", ""}));
    EXPECT_EQ(c.identity.version.to_string(), "0.4.0");
    EXPECT_EQ(c.package.name, "tidewick");
    EXPECT_EQ(c.package.version.to_string(), "0.4.0");
    EXPECT_EQ(c.package.authors, "you");
    EXPECT_FALSE(c.package.description.empty());
    // The description must be a single line.
    EXPECT_EQ(c.package.description.find('\n'), std::string::npos);
    EXPECT_EQ(c.package_type, "UNK");
}

TEST(ContextConfig, MainWindow) {
    const WindowConfig& w = ctx().window;
    // This label has to equal the window name in the capability's grants, and that comparison is
    // case-sensitive; otherwise the page's calls would be refused.
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "tidewick");
    EXPECT_EQ(w.width, 1160);
    EXPECT_EQ(w.height, 800);
    EXPECT_FALSE(w.resizable);
    EXPECT_TRUE(w.hidden_title);
    EXPECT_EQ(w.title_bar_style, TitleBarStyle::Transparent);
    // The settings left at the toolkit's defaults.
    EXPECT_TRUE(w.create && w.visible && w.decorations && w.focus && w.closable);
    EXPECT_TRUE(w.maximizable && w.minimizable && w.javascript);
    EXPECT_FALSE(w.center || w.fullscreen || w.transparent || w.maximized || w.always_on_top);
    EXPECT_FALSE(w.incognito);  // local storage must persist between launches
}

TEST(ContextConfig, UpdaterEndpointAndKey) {
    const UpdaterConfig& u = ctx().updater;
    ASSERT_EQ(u.endpoints.size(), 1u);
    const std::string& e = u.endpoints[0];
    const std::string path = "/updates/{{target}}-{{arch}}/{{current_version}}";
    ASSERT_EQ(e.rfind("https://", 0), 0u) << e;
    ASSERT_GT(e.size(), 8 + path.size()) << e;
    EXPECT_EQ(e.substr(e.size() - path.size()), path);
    const std::string host = e.substr(8, e.size() - 8 - path.size());
    // None of these characters may appear, so the part between is a bare host with no extra path,
    // user part, query or fragment.
    EXPECT_EQ(host.find_first_of("/@?# "), std::string::npos) << host;

    const std::string url = expand_endpoint(e, "linux", "x86_64", ctx().identity.version.to_string());
    EXPECT_EQ(url, "https://" + host + "/updates/linux-x86_64/0.4.0");
    EXPECT_EQ(expand_endpoint(e, "darwin", "x86_64", "0.4.0"),
              "https://" + host + "/updates/darwin-x86_64/0.4.0");

    // The public key: 152 base64 characters of a two-line minisign public-key file whose key
    // line holds "Ed", the 8-byte key id and the 32-byte Ed25519 key.
    ASSERT_EQ(u.pubkey.size(), 152u);
    // The key is encoded twice: this gives the file's text, and its second line is base64 again.
    // The sizes fit: 39 characters of comment, 16 of key id, a newline, 56 for the key and a
    // newline make 113 bytes, which encode to 152 characters.
    const std::string file = base64_decode(u.pubkey);
    ASSERT_EQ(file.rfind("untrusted comment: minisign public key ", 0), 0u) << file;
    const auto nl = file.find('\n');
    ASSERT_NE(nl, std::string::npos);
    std::string line = file.substr(nl + 1);
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.back(), '\n');
    // The newline must go before decoding, because base64_decode skips no characters and would
    // reject it.
    line.pop_back();
    const std::string key = base64_decode(line);
    ASSERT_EQ(key.size(), 42u);
    EXPECT_EQ(key.substr(0, 2), "Ed");
    // The comment names the key id (hex of the little-endian 64-bit key number).
    char id[17];
    unsigned long long v = 0;
    // Bytes 2 to 9 hold the key id, lowest byte first, so the loop starts at byte 9 to put it in
    // the top bits. The cast keeps bytes above 127 from being sign-extended into the value.
    for (int i = 9; i >= 2; --i) v = (v << 8) | static_cast<unsigned char>(key[i]);
    std::snprintf(id, sizeof id, "%016llX", v);
    EXPECT_EQ(file.substr(0, nl), std::string("untrusted comment: minisign public key ") + id);
}

TEST(ContextConfig, DefaultIcon) {
    const Icon& icon = ctx().default_icon;
    ASSERT_EQ(icon.width, 32u);
    ASSERT_EQ(icon.height, 32u);
    ASSERT_EQ(icon.rgba.size(), 4096u);
    // Pixels are stored row by row with four bytes each: x=2, y=1 starts at (32 + 2) * 4 = 136.
    // The size checks above keep each index in range.
    const auto px = [&](int x, int y) { return &icon.rgba[(y * 32 + x) * 4]; };
    // Testing red alone is enough, because the two colours accepted below have red 0 and red 255.
    const auto black = [&](int x, int y) { return px(x, y)[0] == 0; };
    int dark = 0;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const std::uint8_t* p = px(x, y);
            ASSERT_EQ(p[3], 255) << "not opaque at " << x << "," << y;
            const bool orange = p[0] == 255 && p[1] == 145 && p[2] == 77;
            const bool is_black = p[0] == 0 && p[1] == 0 && p[2] == 0;
            ASSERT_TRUE(orange || is_black) << "stray colour at " << x << "," << y;
            dark += is_black;
            // Two chevrons facing each other: mirror images left-right; each symmetric top-bottom.
            EXPECT_EQ(black(x, y), black(31 - x, y)) << x << "," << y;
            EXPECT_EQ(black(x, y), black(x, 31 - y)) << x << "," << y;
        }
    }
    // Of the 1024 pixels, between 61 and 399 must be black, which rules out an empty icon and a
    // mostly filled one.
    EXPECT_GT(dark, 60);
    EXPECT_LT(dark, 400);
    for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}, {15, 2}}) EXPECT_FALSE(black(x, y));
    // The left chevron points right: its stroke lies further right in the middle rows than at
    // its ends, and the two tips do not touch in the middle column.
    const auto leftmost_black = [&](int y) {
        // Searches just the left half, columns 0 to 15, so the right chevron cannot be picked up;
        // -1 means the row has no black there.
        for (int x = 0; x < 16; ++x)
            if (black(x, y)) return x;
        return -1;
    };
    int top = -1;
    for (int y = 0; y < 16 && top < 0; ++y)
        if (leftmost_black(y) >= 0) top = y;
    // Without this check a top of -1 would be passed on as a row number and index before the pixel
    // data.
    ASSERT_GE(top, 0);
    // Row 15 is the last row of the upper half. If the stroke starts at column 5 in the top row,
    // it must start at column 9 or later here.
    EXPECT_GT(leftmost_black(15), leftmost_black(top) + 3);
    EXPECT_FALSE(black(15, 15) || black(16, 15));
}

// The wanted version is compared only when ok is true; rejected rows leave it at its default.
struct SemverCase {
    const char* text;
    bool ok;
    SemVer want;
};

TEST(ContextConfig, SemverParsing) {
    // Leading zeros are refused in the three numbers and in all-digit pre-release parts, so "01"
    // fails while "0a" passes. The last row is 2^64, one more than an unsigned 64-bit number can
    // hold.
    const SemverCase cases[] = {
        {"0.4.0", true, {0, 4, 0, "", ""}},
        {"10.20.30", true, {10, 20, 30, "", ""}},
        {"1.2.3-alpha.1", true, {1, 2, 3, "alpha.1", ""}},
        {"1.2.3+build.5", true, {1, 2, 3, "", "build.5"}},
        {"1.2.3-rc.1+exp.sha.5114f85", true, {1, 2, 3, "rc.1", "exp.sha.5114f85"}},
        {"1.2.3-0a", true, {1, 2, 3, "0a", ""}},
        {"", false, {}},
        {"0.4", false, {}},
        {"0.4.0.1", false, {}},
        {"01.4.0", false, {}},
        {"0.04.0", false, {}},
        {"v0.4.0", false, {}},
        {" 0.4.0", false, {}},
        {"0.4.0 ", false, {}},
        {"-1.2.3", false, {}},
        {"1.2.3-", false, {}},
        {"1.2.3-01", false, {}},
        {"1.2.3-a..b", false, {}},
        {"1.2.3+", false, {}},
        {"1.2.3+a_b", false, {}},
        {"a.b.c", false, {}},
        {"18446744073709551616.0.0", false, {}},
    };
    for (const auto& c : cases) {
        const auto r = parse_semver(c.text);
        ASSERT_EQ(r.ok(), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(*r, c.want) << c.text;
            // Printing a parsed version must give back the input exactly, including its
            // pre-release and build parts.
            EXPECT_EQ(r->to_string(), c.text);
        } else {
            EXPECT_NE(r.error().find(std::string("`") + c.text + "`"), std::string::npos) << r.error();
        }
    }
}
