/*
 * Checks embedded page assets in three stages: the tables generated at build time, the AssetSource
 * that looks up files and builds replies from them, and the packer program itself, run as a child
 * process on small folders made for each test. The generated tables are compared with the fixture
 * folder as read from disk at run time, so they have to be built from that same folder in its
 * current state. Script hashes are recomputed through libcrypto, which keeps a packer mistake from
 * confirming itself.
 */
#include "shell/assets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace qv::generated {
// Both tables hold the same fixture files; the second carries no hashes. extern is required, since
// a const at namespace scope would otherwise be local to this file and need a value.
extern const qv::shell::AssetTable test_ui_assets;
extern const qv::shell::AssetTable test_ui_assets_plain;
}  // namespace qv::generated

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the packer
// runs with the test's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using qv::shell::AssetSource;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The build supplies this path, and the folder has to exist there when the tests run.
const fs::path kUiDir = QV_TEST_UI_DIR;
constexpr const char* kIpcOrigin = "quorvale-ipc://localhost";

// Binary mode keeps line ends as they are, which matters for hashing. A file that cannot be opened
// reads as an empty string, not as an error.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces an existing file. The parent folder has to exist already: a failed open is silent and
// writes nothing.
void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Computed independently of the packer, straight from libcrypto.
std::string sha256_source(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    // A SHA-256 digest has 32 bytes, which become 44 base64 characters plus the terminating zero,
    // so 64 bytes are enough.
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, digest, static_cast<int>(len));
    // The single quotes belong to the source expression of a Content-Security-Policy, so they are
    // part of the value compared.
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// Every file of the fixture folder by key.
std::map<std::string, std::string> fixture_files() {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(kUiDir)) {
        if (e.is_regular_file()) files["/" + e.path().lexically_relative(kUiDir).generic_string()] = read_bytes(e.path());
    }
    return files;
}

// Script hash sources of the fixture, as written down with
// `openssl dgst -sha256 -binary FILE | base64`.
const std::string kUtilHash = "'sha256-L8aknOYQzrfzsvlbHxsjE8K5fYq6E9oeg63BJbicRuw='";  // js/util.mjs
const std::string kAppHash = "'sha256-ZvuMy00RYU8zsvu9mO8dvWk85U6IlEKBLk9TbCfXxVM='";   // js/app.js

TEST(AssetTable, EveryFileRoundTripsUnderItsKey) {
    AssetSource source(qv::generated::test_ui_assets);
    const auto files = fixture_files();
    // Equal counts, together with the loop below finding each fixture file, show that the table
    // holds nothing extra.
    ASSERT_EQ(source.size(), files.size());

    const auto entries = qv::generated::test_ui_assets.entries;
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                               [](const auto& a, const auto& b) { return a.path < b.path; }));
    for (const auto& [key, bytes] : files) {
        auto got = source.get(key);
        ASSERT_TRUE(got.has_value()) << key;
        EXPECT_EQ(*got, bytes) << key;
    }
    // Binary, empty and non-ASCII names are all among the fixture's files.
    EXPECT_TRUE(files.contains("/assets/pixel.png"));
    EXPECT_TRUE(files.contains("/assets/empty.txt"));
    EXPECT_TRUE(files.contains("/assets/\u0451\u043B\u043A\u0430.txt"));

    // get() takes exact keys only: a missing leading slash, a folder, an empty string or other
    // letter case finds nothing. The lenient matching belongs to serve().
    for (const char* missing : {"index.html", "/nope", "/js", "/js/", "", "/JS/APP.JS"}) {
        EXPECT_FALSE(source.get(missing).has_value()) << missing;
    }
}

TEST(AssetTable, ScriptHashesMatchLibcryptoAndAreSorted) {
    std::vector<std::string> expected;
    for (const auto& [key, bytes] : fixture_files()) {
        if (key.ends_with(".js") || key.ends_with(".mjs")) expected.push_back(sha256_source(bytes));
    }
    std::sort(expected.begin(), expected.end());

    const auto hashes = qv::generated::test_ui_assets.script_hashes;
    EXPECT_THAT(std::vector<std::string>(hashes.begin(), hashes.end()), ElementsAreArray(expected));
    // The literals come from a separate tool, so an error shared by the helper above and the
    // packer would still show. Editing either fixture script means renewing them.
    EXPECT_THAT(std::vector<std::string>(hashes.begin(), hashes.end()), ElementsAre(kUtilHash, kAppHash));
}

TEST(AssetTable, InlineScriptsOfAPageFollowTheScriptHashes) {
    AssetSource source(qv::generated::test_ui_assets);
    // Only the two scripts a browser would run from inline.html: not the ones
    // with src, in a comment, of a data type, or inside title, style,
    // textarea or an attribute value.
    std::vector<std::string> inline_sources = {sha256_source("document.title = \"ok\";"),
                                               sha256_source("import \"./js/util.mjs\";")};
    // The inline hashes are sorted among themselves and then follow the script hashes; the two
    // groups are not merged into one order.
    std::sort(inline_sources.begin(), inline_sources.end());

    EXPECT_THAT(source.hash_sources("/inline.html"),
                ElementsAre(kUtilHash, kAppHash, inline_sources[0], inline_sources[1]));
    EXPECT_THAT(source.hash_sources("/index.html"), ElementsAre(kUtilHash, kAppHash));
    // A page without inline scripts and a page that does not exist get the same answer, the script
    // hashes alone.
    EXPECT_THAT(source.hash_sources("/not-a-page.html"), ElementsAre(kUtilHash, kAppHash));
}

TEST(AssetTable, HashesOffKeepsTheFilesAndDropsTheHashes) {
    const auto& plain = qv::generated::test_ui_assets_plain;
    EXPECT_TRUE(plain.script_hashes.empty());
    EXPECT_TRUE(plain.inline_hashes.empty());

    AssetSource source(plain);
    const auto files = fixture_files();
    ASSERT_EQ(source.size(), files.size());
    // get() returns an optional, which is compared with the bytes directly: a missing file is
    // unequal even to an empty one.
    for (const auto& [key, bytes] : files) EXPECT_EQ(source.get(key), bytes) << key;
    EXPECT_THAT(source.hash_sources("/inline.html"), ::testing::IsEmpty());
}

TEST(AssetSource, ServeLooksUpWithFallbacks) {
    AssetSource source(qv::generated::test_ui_assets);
    struct Case {
        const char* request;
        const char* served;
    };
    // Escapes are decoded before a trailing slash is dropped, so "/docs%2F" reaches
    // "/docs/index.html" just as "/docs/" does. A name without extension may stand for its .html
    // page or for the index of its folder. Only one trailing slash is forgiven: "/js/app.js/" is
    // not listed, but "/js/app.js//" falls back to the start page, as do broken escapes, zero
    // bytes and unknown paths.
    const Case cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/index.html/", "/index.html"},
        {"/js/app.js", "/js/app.js"},
        {"/js%2Fapp.js", "/js/app.js"},
        {"/styles/launcher%2Ecss", "/styles/launcher.css"},
        {"/styles/launcher%2ecss", "/styles/launcher.css"},
        {"/assets/%D1%91%D0%BB%D0%BA%D0%B0.txt", "/assets/\u0451\u043B\u043A\u0430.txt"},
        {"/nope", "/index.html"},
        {"/../../etc/passwd", "/index.html"},
        {"/js", "/index.html"},
        {"/js/", "/index.html"},
        {"/about", "/about.html"},
        {"/about/", "/about.html"},
        {"/docs", "/docs/index.html"},
        {"/docs/", "/docs/index.html"},
        {"/docs%2F", "/docs/index.html"},
        {"/js/app.js%00", "/index.html"},
        {"%00", "/index.html"},
        {"/js/app.js%zz", "/index.html"},
        {"/js/app.js%2", "/index.html"},
        {"/js/app.js%", "/index.html"},
        {"/js/app.js//", "/index.html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto reply = source.serve(c.request, kIpcOrigin);
        EXPECT_EQ(reply.path, c.served);
        // value() throws when the expected path is not in the fixture, so a wrong table row fails
        // instead of comparing with nothing.
        EXPECT_EQ(reply.body, source.get(c.served).value());
        EXPECT_EQ(reply.content_type, qv::shell::content_type_for(c.served));
        // The policy depends on what is served, not on what was asked for: "/nope" gets one
        // because it is answered with the HTML start page.
        EXPECT_EQ(reply.csp.has_value(), std::string_view(c.served).ends_with(".html"));
    }
}

TEST(AssetSource, HtmlRepliesCarryTheExactPolicy) {
    AssetSource source(qv::generated::test_ui_assets);
    auto index = source.serve("/", kIpcOrigin);
    ASSERT_TRUE(index.csp.has_value());
    // The whole string is pinned, including the order of directives and the IPC origin that was
    // passed in. Any added source or directive has to be entered here as well.
    EXPECT_EQ(*index.csp,
              "default-src 'self'; "
              "script-src 'self' 'sha256-L8aknOYQzrfzsvlbHxsjE8K5fYq6E9oeg63BJbicRuw=' "
              "'sha256-ZvuMy00RYU8zsvu9mO8dvWk85U6IlEKBLk9TbCfXxVM='; "
              "style-src 'self' 'unsafe-inline'; "
              "img-src 'self' data: blob:; "
              "connect-src ipc: quorvale-ipc://localhost; "
              "object-src 'none'; "
              "base-uri 'self'");
    EXPECT_EQ(index.content_type, "text/html");

    auto inline_page = source.serve("/inline", kIpcOrigin);
    ASSERT_TRUE(inline_page.csp.has_value());
    std::string expected_sources;
    // Each source gets a leading space, because the list directly follows 'self' in the header.
    for (const auto& s : source.hash_sources("/inline.html")) expected_sources += " " + s;
    // Including the start of the next directive means that an extra source at the end of the list
    // would break the match.
    EXPECT_THAT(*inline_page.csp, ::testing::HasSubstr("; script-src 'self'" + expected_sources + "; style-src"));

    EXPECT_FALSE(source.serve("/js/app.js", kIpcOrigin).csp.has_value());
}

TEST(AssetSource, PolicyWithoutHashes) {
    // With no hashes, 'self' is followed directly by the semicolon, with no stray space. The
    // origin is a different one from the other tests, which shows that it comes from the argument.
    EXPECT_EQ(qv::shell::content_security_policy({}, "http://ipc.localhost"),
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
              "img-src 'self' data: blob:; connect-src ipc: http://ipc.localhost; object-src 'none'; "
              "base-uri 'self'");
}

TEST(AssetSource, ServeWithoutAnIndexAnswersNothing) {
    AssetSource empty(qv::shell::AssetTable{});
    // The start page is the last fallback. In an empty table even that is absent, and an empty
    // served path tells the caller so.
    auto reply = empty.serve("/", kIpcOrigin);
    EXPECT_EQ(reply.path, "");
    EXPECT_EQ(reply.body, "");
    EXPECT_FALSE(reply.csp.has_value());
}

TEST(ContentType, FollowsTheExtension) {
    // Only the text after the last dot of the last path part counts, in any letter case:
    // "PICTURE.PNG" is an image, "archive.tar.gz" is judged by "gz". A dot in a folder name
    // ("/js.d/readme") or at the start of a name ("/.png") gives no extension, and "jsx" does not
    // pass for "js".
    const std::pair<const char*, const char*> cases[] = {
        {"/assets/brand/mascot.png", "image/png"},
        {"/favicon.ico", "image/vnd.microsoft.icon"},
        {"/js/app.js", "text/javascript"},
        {"/js/auth-flow.mjs", "text/javascript"},
        {"/styles/launcher.css", "text/css"},
        {"/index.html", "text/html"},
        {"/assets/icons/x.svg", "image/svg+xml"},
        {"/assets/icons/LICENSE-lucide.txt", "text/plain"},
        {"/data.json", "application/json"},
        {"/assets/brand/README.md", "text/markdown; charset=utf-8"},
        {"/assets/brand/PICTURE.PNG", "image/png"},
        {"/archive.tar.gz", "application/octet-stream"},
        {"/LICENSE", "application/octet-stream"},
        {"/js.d/readme", "application/octet-stream"},
        {"/.png", "application/octet-stream"},
        {"/app.jsx", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(qv::shell::content_type_for(path), type) << path;
}

// ---- the packer itself ------------------------------------------------------

struct ToolRun {
    // Stays -1 when the tool could not be started, and is set to -1 when a signal ended it;
    // otherwise it is the exit code.
    int status = -1;
    std::string output;
};

// Input lies in in_ and the packer's output goes beside it, directly under root_. Output written
// into in_ would be picked up as input by the next run.
class PackTool : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::path(::testing::TempDir()) / "qv-pack-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters in place, which is why the string
        // has to be modifiable.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        in_ = root_ / "in";
        fs::create_directories(in_ / "js");
        write_bytes(in_ / "index.html", "<!doctype html><title>t</title>");
        write_bytes(in_ / "js" / "a.js", "a();\n");
    }
    // remove_all deletes symbolic links themselves and does not follow them, so the link cases
    // leave their targets alone.
    void TearDown() override { fs::remove_all(root_); }

    // Runs the packer on dir and waits for it. out_name gives the names of the source, the blob
    // and the log, so runs with different names in one test keep their results apart.
    ToolRun pack(const fs::path& dir, const std::string& out_name, std::vector<std::string> extra = {}) {
        const fs::path log = root_ / (out_name + ".log");
        std::vector<std::string> args = {QV_PACK_ASSETS_EXE,
                                         "--dir",
                                         dir.string(),
                                         "--symbol",
                                         "packed",
                                         "--cpp",
                                         (root_ / (out_name + ".cpp")).string(),
                                         "--blob",
                                         (root_ / (out_name + ".bin")).string()};
        args.insert(args.end(), extra.begin(), extra.end());
        // These pointers refer into the strings of args, so args must not change from here until
        // the child has started.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The actions run in order, so standard error joins the log already opened as standard
        // output. Both share one file position and do not overwrite each other.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = 0;
        ToolRun run;
        // posix_spawn does not search PATH, so the first argument has to be a usable path to the
        // program. It reports failure by returning an error number.
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
            int status = 0;
            waitpid(pid, &status, 0);
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        // Read only after waitpid, when the child has finished writing.
        run.output = read_bytes(log);
        return run;
    }

    // True if either output exists, so a false answer means that neither was left behind.
    bool wrote(const std::string& out_name) const {
        return fs::exists(root_ / (out_name + ".cpp")) || fs::exists(root_ / (out_name + ".bin"));
    }

    fs::path root_;
    fs::path in_;
};

TEST_F(PackTool, RefusesLinksAndUnsafeNames) {
    struct Case {
        const char* what;
        void (*make)(const fs::path& in);
        const char* message;
    };
    // Each message is matched as a fragment of the output. The bytes C0 AF are a two-byte spelling
    // of 2F, the slash, which UTF-8 forbids. Bytes that are not valid are expected in escaped
    // form, as \xE9. The folder "d\xFF" is empty, so folder names have to be checked even when no
    // file lies below them.
    const Case cases[] = {
        {"file link", [](const fs::path& in) { fs::create_symlink("a.js", in / "js" / "b.js"); }, "refusing link: js/b.js"},
        {"folder link", [](const fs::path& in) { fs::create_directory_symlink("js", in / "lib"); }, "refusing link: lib"},
        {"dangling link", [](const fs::path& in) { fs::create_symlink("gone", in / "gone.js"); }, "refusing link: gone.js"},
        {"backslash", [](const fs::path& in) { write_bytes(in / "js" / "a\\b.js", "x"); }, "backslash"},
        {"non-UTF-8", [](const fs::path& in) { write_bytes(in / "caf\xE9.txt", "x"); }, "not valid UTF-8: caf\\xE9.txt"},
        {"overlong UTF-8", [](const fs::path& in) { write_bytes(in / "a\xC0\xAF.txt", "x"); }, "not valid UTF-8"},
        {"control character", [](const fs::path& in) { write_bytes(in / "a\nb.txt", "x"); }, "control character"},
        {"non-UTF-8 folder", [](const fs::path& in) { fs::create_directory(in / "d\xFF"); }, "not valid UTF-8: d\\xFF"},
        {"fifo", [](const fs::path& in) { ASSERT_EQ(mkfifo((in / "pipe").c_str(), 0600), 0); }, "not a regular file: pipe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The input is rebuilt for each case so that it holds one offending entry beside a
        // harmless script; a leftover from the previous case could be reported instead.
        fs::remove_all(in_);
        fs::create_directories(in_ / "js");
        write_bytes(in_ / "js" / "a.js", "a();\n");
        c.make(in_);
        auto run = pack(in_, "out");
        EXPECT_NE(run.status, 0);
        EXPECT_THAT(run.output, ::testing::HasSubstr(c.message));
        // All cases write to the same name, so a refusal must leave no output at all.
        EXPECT_FALSE(wrote("out"));
    }
}

TEST_F(PackTool, RefusesBadArguments) {
    EXPECT_NE(pack(root_ / "missing", "out").status, 0);
    EXPECT_NE(pack(in_ / "index.html", "out").status, 0);
    // The extra argument is added to a complete and valid command line, so it is the only reason
    // to refuse.
    EXPECT_THAT(pack(in_, "out", {"--bogus"}).output, ::testing::HasSubstr("unknown argument"));
    EXPECT_FALSE(wrote("out"));
}

TEST_F(PackTool, OutputDependsOnlyOnTheContents) {
    // Same files created in another order, in another folder.
    const fs::path other = root_ / "other";
    // Creation order can affect the order in which a folder is listed, so the script is made
    // before the page here, the reverse of SetUp.
    fs::create_directories(other / "js");
    write_bytes(other / "js" / "a.js", "a();\n");
    write_bytes(other / "index.html", "<!doctype html><title>t</title>");

    ASSERT_EQ(pack(in_, "one").status, 0);
    ASSERT_EQ(pack(other, "two").status, 0);
    EXPECT_EQ(read_bytes(root_ / "one.bin"), read_bytes(root_ / "two.bin"));
    std::string one = read_bytes(root_ / "one.cpp");
    std::string two = read_bytes(root_ / "two.cpp");
    // The blob's own path is the only difference.
    auto at = two.find("two.bin");
    ASSERT_NE(at, std::string::npos);
    // Both names have three letters, so the replacement shifts nothing. Only the first occurrence
    // is changed; a second mention of the path would make the comparison fail.
    two.replace(at, 3, "one");
    EXPECT_EQ(one, two);
    // Entries appear in key order: "/index.html" sorts before "/js/a.js".
    EXPECT_LT(one.find("\"/index.html\"sv"), one.find("\"/js/a.js\"sv"));
}

TEST_F(PackTool, InlineScriptTextIsHashedWithBrowserNewlines) {
    write_bytes(in_ / "page.html", "<html><script>\r\nrun();\r\nmore();\r</script></html>");
    ASSERT_EQ(pack(in_, "out").status, 0);
    const std::string cpp = read_bytes(root_ / "out.cpp");
    // An HTML parser turns CR LF and a lone CR into LF before the script is seen, and the browser
    // hashes that text. The final lone CR in the page therefore counts as a newline in the
    // expected string.
    EXPECT_THAT(cpp, ::testing::HasSubstr(sha256_source("\nrun();\nmore();\n")));
    // A hash of the raw bytes would not match in a browser, so it must not appear.
    EXPECT_THAT(cpp, ::testing::Not(::testing::HasSubstr(sha256_source("\r\nrun();\r\nmore();\r"))));
}

TEST_F(PackTool, RefusesAnUnterminatedScript) {
    write_bytes(in_ / "page.html", "<html><script>run();");
    auto run = pack(in_, "out");
    EXPECT_NE(run.status, 0);
    // The page is named by its key, with the leading slash, whereas the refusals of links and
    // names use the path below the folder.
    EXPECT_THAT(run.output, ::testing::HasSubstr("unterminated <script> in /page.html"));
}

TEST_F(PackTool, EmptyFolderGivesAnEmptyTable) {
    const fs::path empty = root_ / "empty";
    fs::create_directories(empty);
    ASSERT_EQ(pack(empty, "out").status, 0);
    // The blob is still created, with no bytes in it; file_size would throw if it were absent.
    EXPECT_EQ(fs::file_size(root_ / "out.bin"), 0u);
    EXPECT_THAT(read_bytes(root_ / "out.cpp"), ::testing::Not(::testing::HasSubstr(".incbin")));
}

}  // namespace
