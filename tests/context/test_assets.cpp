// The page's asset table: how it is stored, what the page document says, and the serve steps.
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/context/context.hpp"

using namespace tw::platform::context;

namespace {

const Context& ctx() {
    static const Context c = build_context();
    return c;
}

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The sliding-window size a brotli stream declares in its first bits (RFC 7932, 9.1).
int window_bits(std::span<const std::uint8_t> s) {
    if (s.empty()) return -1;
    std::uint32_t bits = s[0] | (s.size() > 1 ? s[1] << 8 : 0);
    if ((bits & 1) == 0) return 16;
    const int n = (bits >> 1) & 7;
    if (n != 0) return 17 + n;
    const int m = (bits >> 4) & 7;
    if (m == 1) return -1;  // large-window marker: not a standard stream
    return m != 0 ? 8 + m : 17;
}

std::string sha256_token(const std::string& bytes) {
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, d, sizeof d, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(b64) + "'";
}

std::vector<std::string> matches(const std::string& text, const std::string& pattern) {
    std::vector<std::string> out;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

// Test fixture storage: files compressed here, kept alive for the table that views them.
struct Fixture {
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> store;

    void add_stream(std::string key, std::vector<std::uint8_t> stream) {
        store.emplace_back(std::move(key), std::move(stream));
    }
    void add(std::string key, const std::string& content) {
        std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(content.size()) + 16);
        std::size_t n = out.size();
        EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, content.size(),
                                          reinterpret_cast<const std::uint8_t*>(content.data()),
                                          &n, out.data()));
        out.resize(n);
        add_stream(std::move(key), std::move(out));
    }
    Assets table() const {
        std::vector<AssetEntry> entries;
        for (const auto& [k, s] : store) entries.push_back(AssetEntry{k, s, 0});
        return Assets(std::move(entries));
    }
};

}  // namespace

TEST(ContextAssets, EveryEntryIsABareBrotliStreamWithA22BitWindow) {
    const Assets& a = ctx().assets;
    ASSERT_FALSE(a.keys().empty());
    for (auto key : a.keys()) {
        SCOPED_TRACE(std::string(key));
        EXPECT_EQ(key.front(), '/');
        const AssetEntry* e = a.entry(key);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(window_bits(e->stream), 22);
        // Decodes on its own with the one-shot decoder, to exactly the recorded size.
        std::string out(e->decoded_size + 1, '\0');
        std::size_t n = out.size();
        ASSERT_EQ(BrotliDecoderDecompress(e->stream.size(), e->stream.data(), &n,
                                          reinterpret_cast<std::uint8_t*>(out.data())),
                  BROTLI_DECODER_RESULT_SUCCESS);
        out.resize(n);
        EXPECT_EQ(n, e->decoded_size);
        EXPECT_EQ(a.get(key), out);
        EXPECT_LT(e->stream.size(), e->decoded_size + 16);
    }
}

TEST(ContextAssets, PageDocument) {
    const auto doc = ctx().assets.get("/index.html");
    ASSERT_TRUE(doc.has_value());
    EXPECT_NE(doc->find("<html lang=\"en\">"), std::string::npos);
    EXPECT_NE(doc->find("<meta charset=\"UTF-8\""), std::string::npos);
    EXPECT_NE(doc->find("<title>Tidewick</title>"), std::string::npos);
    EXPECT_NE(doc->find("<div id=\"root\"></div>"), std::string::npos);
    EXPECT_EQ(matches(*doc, R"re(id="(root)")re").size(), 1u);
    // No inline script or style: every script has a src, and there is no <style> or style="".
    EXPECT_EQ(matches(*doc, R"re(<script(\b[^>]*)>)re").size(),
              matches(*doc, R"re(<script\b[^>]*\bsrc="([^"]+)")re").size());
    EXPECT_EQ(doc->find("<style"), std::string::npos);
    EXPECT_EQ(doc->find("style="), std::string::npos);
    EXPECT_EQ(doc->find("rel=\"icon\""), std::string::npos);
    EXPECT_NE(doc->find("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\""),
              std::string::npos);
    // The body holds only the empty root element; the scripts and the stylesheet are in the head,
    // the entry module first, then the module-preload links, then the stylesheet.
    EXPECT_TRUE(std::regex_search(*doc, std::regex(R"re(<body>\s*<div id="root"></div>\s*</body>)re")));
    const auto head_end = doc->find("</head>");
    const auto entry_at = doc->find("<script type=\"module\"");
    const auto preload_at = doc->find("<link rel=\"modulepreload\"");
    const auto style_at = doc->find("<link rel=\"stylesheet\"");
    ASSERT_NE(preload_at, std::string::npos);
    EXPECT_LT(entry_at, preload_at);
    EXPECT_LT(doc->rfind("<link rel=\"modulepreload\""), style_at);
    EXPECT_LT(style_at, head_end);

    // Every file the document names is in the table, under /assets/, with the crossorigin
    // attribute; the entry module is a module script.
    const auto scripts = matches(*doc, R"re(<script type="module" crossorigin src="([^"]+)")re");
    ASSERT_EQ(scripts.size(), 1u);
    std::vector<std::string> named = scripts;
    for (auto& h : matches(*doc, R"re(<link rel="(?:modulepreload|stylesheet)" crossorigin href="([^"]+)")re"))
        named.push_back(h);
    EXPECT_GE(named.size(), 3u);  // entry, platform chunk, stylesheet
    for (const auto& key : named) {
        EXPECT_EQ(key.rfind("/assets/", 0), 0u) << key;
        EXPECT_TRUE(ctx().assets.contains(key)) << key;
    }
}

TEST(ContextAssets, ReleasePageHoldsNoFakeBridge) {
    // The page's development server answers commands with a fake bridge; the page built into the
    // program never contains it.
    const Assets& a = ctx().assets;
    for (auto key : a.keys()) {
        const auto bytes = a.get(key);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(bytes->find("fake bridge"), std::string::npos) << key;
    }
}

TEST(ContextAssets, ScriptImportsResolveInsideTheTable) {
    const Assets& a = ctx().assets;
    for (auto key : a.keys()) {
        if (!ends_with(std::string(key), ".js")) continue;
        const auto js = a.get(key);
        ASSERT_TRUE(js.has_value());
        for (const auto& name : matches(*js, R"re(["']\./([A-Za-z0-9_.-]+\.js)["'])re"))
            EXPECT_TRUE(a.contains("/assets/" + name)) << key << " imports " << name;
    }
}

TEST(ContextAssets, ScriptHashesAreSha256OfTheDecompressedScripts) {
    const Context& c = ctx();
    const auto doc = c.assets.get("/index.html");
    ASSERT_TRUE(doc.has_value());
    const auto entries = matches(*doc, R"re(<script\b[^>]*\bsrc="([^"]+)")re");
    // Expected order: the chunks the entry imports (key order), then the entry module.
    std::vector<std::string> order;
    for (auto key : c.assets.keys()) {
        const std::string k(key);
        if (ends_with(k, ".js") && std::find(entries.begin(), entries.end(), k) == entries.end())
            order.push_back(k);
    }
    order.insert(order.end(), entries.begin(), entries.end());
    ASSERT_EQ(c.script_hashes.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(c.script_hashes[i].size(), 53u);
        EXPECT_EQ(c.script_hashes[i], sha256_token(*c.assets.get(order[i]))) << order[i];
    }
    EXPECT_TRUE(c.inline_script_hashes.empty());
}

struct ServeCase {
    std::string path;
    bool found;
    std::string key;
};

TEST(ContextAssets, ServeTheRealPage) {
    const Assets& a = ctx().assets;
    const auto doc = matches(*a.get("/index.html"), R"re(<script\b[^>]*\bsrc="([^"]+)")re");
    ASSERT_FALSE(doc.empty());
    const std::string entry = doc[0];
    // The entry key with the "a" of "assets" written as a percent escape.
    const std::string escaped = "/%61ssets" + entry.substr(7);
    std::string css;
    for (auto k : a.keys())
        if (ends_with(std::string(k), ".css")) css = k;
    ASSERT_FALSE(css.empty());

    const ServeCase cases[] = {
        {"/", true, "/index.html"},
        {"", true, "/index.html"},
        {"/index.html", true, "/index.html"},
        {"/home", true, "/index.html"},           // client-side route
        {"/usage/", true, "/index.html"},
        {"/INDEX.HTML", true, "/index.html"},     // case differs: no key, last fallback
        {entry, true, entry},
        {entry + "/", true, entry},               // one trailing slash is dropped
        {escaped, true, entry},                   // percent-decoded before the lookup
        {css, true, css},
        {"/assets/", true, "/index.html"},
        {"/assets/nope.js", true, "/index.html"}, // unknown files fall back to the document
        {"/../index.html", true, "/index.html"},  // keys are exact: no path walking
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const ServeResult r = a.serve(c.path);
        ASSERT_EQ(r.found, c.found);
        EXPECT_EQ(r.key, c.key);
        EXPECT_EQ(r.mime_type, mime_type_for(c.key));
        EXPECT_EQ(r.bytes, a.get(c.key));
    }
    EXPECT_EQ(a.serve(entry).mime_type, "text/javascript");
    EXPECT_EQ(a.serve(css).mime_type, "text/css");
    EXPECT_EQ(a.serve("/home").mime_type, "text/html");
}

TEST(ContextAssets, ServeStepsOnAFixture) {
    Fixture f;
    f.add("/index.html", "<doc>");
    f.add("/about.html", "about");
    f.add("/docs/index.html", "docs");
    f.add("/caf\xC3\xA9", "cafe");
    f.add("/\xEF\xBF\xBD", "replacement");
    f.add("/\xEF\xBF\xBD\xEF\xBF\xBD", "two replacements");
    f.add("/a/b", "a-slash-b");
    f.add("/100%", "percent");
    f.add("/%zz", "bad escape");
    f.add("//x", "double slash");
    f.add("/page.html", "page fallback");
    f.add_stream("/page", {0x1b, 0xff, 0xff, 0xff, 0x00});  // not a brotli stream
    f.add("/Upper", "upper");
    const Assets a = f.table();

    const ServeCase cases[] = {
        {"/about", true, "/about.html"},
        {"/about.html", true, "/about.html"},
        {"/docs", true, "/docs/index.html"},
        {"/docs/", true, "/docs/index.html"},
        {"/caf%C3%A9", true, "/caf\xC3\xA9"},
        {"/caf%c3%a9", true, "/caf\xC3\xA9"},                       // lower-case hex digits
        {"/%FF", true, "/\xEF\xBF\xBD"},                            // invalid byte -> U+FFFD
        {"/%E2%82", true, "/\xEF\xBF\xBD"},                         // truncated sequence -> one
        {"/%C0%AF", true, "/\xEF\xBF\xBD\xEF\xBF\xBD"},             // overlong: one per byte
        {"/a%2Fb", true, "/a/b"},
        {"/100%", true, "/100%"},                                   // lone '%' stays
        {"/%zz", true, "/%zz"},
        {"//x", true, "//x"},                                       // only one '/' removed
        {"/page", true, "/page.html"},                              // undecodable -> next try
        {"/upper", true, "/index.html"},                            // case-sensitive keys
        {"/nothing/here", true, "/index.html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const ServeResult r = a.serve(c.path);
        ASSERT_EQ(r.found, c.found);
        EXPECT_EQ(r.key, c.key);
    }
    EXPECT_EQ(a.serve("/about").bytes, "about");
    EXPECT_EQ(a.serve("/about").mime_type, "text/html");
    EXPECT_FALSE(a.get("/page").has_value());
    EXPECT_FALSE(a.get("/missing").has_value());
    EXPECT_FALSE(a.get("/about").has_value());  // get() is exact, no fallbacks
}

TEST(ContextAssets, NotFoundOnlyWithoutAUsableDocument) {
    Fixture missing;
    missing.add("/app.js", "x");
    const Assets a = missing.table();
    EXPECT_FALSE(a.serve("/").found);
    EXPECT_FALSE(a.serve("/home").found);
    EXPECT_TRUE(a.serve("/app.js").found);

    Fixture broken;
    broken.add_stream("/index.html", {0x00});  // valid header, truncated stream
    Fixture trailing;
    trailing.add("/index.html", "<doc>");
    trailing.store.back().second.push_back(0x00);  // extra bytes after the stream's end
    for (const Fixture* f : {&broken, &trailing}) {
        const Assets t = f->table();
        EXPECT_FALSE(t.get("/index.html").has_value());
        EXPECT_FALSE(t.serve("/").found);
    }
}

TEST(ContextAssets, PercentDecodingAndMimeTypes) {
    const std::pair<std::string, std::string> decode[] = {
        {"", ""},
        {"/plain", "/plain"},
        {"%41%42", "AB"},
        {"%20", " "},
        {"%", "%"},
        {"%4", "%4"},
        {"%4G", "%4G"},
        {"%%41", "%A"},
        {"%00", std::string(1, '\0')},
        {"%F0%9F%8C%8A", "\xF0\x9F\x8C\x8A"},
        {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate code point
        {"\xFF", "\xEF\xBF\xBD"},                               // raw invalid byte as well
    };
    for (const auto& [in, want] : decode) EXPECT_EQ(percent_decode_path(in), want) << in;

    const std::pair<const char*, const char*> types[] = {
        {"/index.html", "text/html"},     {"/assets/a-1.js", "text/javascript"},
        {"/assets/a.css", "text/css"},    {"/vite.svg", "image/svg+xml"},
        {"/x.JSON", "application/json"},  {"/f.woff2", "font/woff2"},
        {"/i.png", "image/png"},          {"/noext", "application/octet-stream"},
        {"/dir.d/noext", "application/octet-stream"},
    };
    for (const auto& [key, type] : types) EXPECT_EQ(mime_type_for(key), type) << key;
}
