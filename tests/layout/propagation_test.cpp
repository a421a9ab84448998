// KORL_TRY returns from the enclosing function out of the middle of an expression. Inside the
// braces of an aggregate or an initializer list, both compilers korl is built with then skip the
// destructors of the members or elements already built, and what they own leaks: a reader that
// fails on its third field loses the first two. The macro cannot tell where it is expanded, so
// this test reads every source of the tree and names each place where it stands inside braces
// that initialise something rather than open a block. Read the fields into locals first, then
// build the value from them.
//
// Parentheses are not looked at: a call's arguments are destroyed properly, and a parenthesised
// aggregate (`Point(KORL_TRY(x), KORL_TRY(y))`) cannot be told from a call without a compiler;
// the tree builds none.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

enum class TokenKind { Word, Literal, Punct };

struct SourceToken {
  TokenKind kind;
  std::string text;
};

// What an open bracket opened. A subscript's `]` before `{` is an array's initializer; any other
// `[` is a lambda's introducer or an attribute.
enum class Opened { Paren, Subscript, LambdaBracket, Block, Initializer };

bool source_word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

bool token_is_one_of(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text == w) return true;
  }
  return false;
}

class PropagationScanner {
 public:
  explicit PropagationScanner(std::string_view text) : text_(text) {}

  // The lines (from 1) where KORL_TRY stands inside an initializer's braces.
  std::vector<int> misuses() {
    while (at_ < text_.size()) step();
    return found_;
  }

 private:
  char peek(std::size_t ahead = 0) const {
    return at_ + ahead < text_.size() ? text_[at_ + ahead] : '\0';
  }

  void advance(std::size_t n = 1) {
    for (std::size_t i = 0; i < n && at_ < text_.size(); ++i, ++at_) {
      if (text_[at_] == '\n') {
        ++line_;
        line_start_ = true;
      }
    }
  }

  void skip_line_with_continuations() {
    while (at_ < text_.size() && peek() != '\n') {
      if (peek() == '\\' && peek(1) == '\n') advance();
      advance();
    }
  }

  void skip_quoted(char quote) {
    advance();
    while (at_ < text_.size() && peek() != quote) {
      if (peek() == '\\') advance();
      advance();
    }
    advance();
  }

  // R"delim( ... )delim"; the opening quote is next.
  void skip_raw_string() {
    std::size_t open = text_.find('(', at_);
    if (open == std::string_view::npos) {
      at_ = text_.size();
      return;
    }
    std::string close = ")" + std::string(text_.substr(at_ + 1, open - at_ - 1)) + "\"";
    std::size_t end = text_.find(close, open);
    advance((end == std::string_view::npos ? text_.size() : end + close.size()) - at_);
  }

  void step() {
    char c = peek();
    if (c == '\n' || std::isspace(static_cast<unsigned char>(c)) != 0) {
      advance();
      return;
    }
    if (c == '#' && line_start_) {
      skip_line_with_continuations();
      return;
    }
    line_start_ = false;
    if (c == '/' && peek(1) == '/') {
      skip_line_with_continuations();
      return;
    }
    if (c == '/' && peek(1) == '*') {
      std::size_t end = text_.find("*/", at_ + 2);
      advance((end == std::string_view::npos ? text_.size() : end + 2) - at_);
      return;
    }
    if (c == '"' || c == '\'') {
      skip_quoted(c);
      push_token(TokenKind::Literal, "\"\"");
      return;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
      // A number with its digit separators, suffixes and exponent signs.
      while (source_word_char(peek()) || peek() == '.' || peek() == '\'' ||
             ((peek() == '+' || peek() == '-') &&
              std::string_view("eEpP").find(text_[at_ - 1]) != std::string_view::npos)) {
        advance();
      }
      push_token(TokenKind::Literal, "0");
      return;
    }
    if (source_word_char(c)) {
      std::size_t from = at_;
      while (source_word_char(peek())) advance();
      std::string_view word = text_.substr(from, at_ - from);
      if (peek() == '"' &&
          (word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR")) {
        skip_raw_string();
        push_token(TokenKind::Literal, "\"\"");
        return;
      }
      if (peek() == '"' || peek() == '\'') return;  // a prefix: u8"...", L'x'
      if (word == "KORL_TRY" && inside_initializer()) found_.push_back(line_);
      push_token(TokenKind::Word, std::string(word));
      return;
    }
    for (std::string_view two : {"::", "->", "&&"}) {
      if (text_.substr(at_, 2) == two) {
        advance(2);
        push_token(TokenKind::Punct, std::string(two));
        return;
      }
    }
    advance();
    punct(c);
  }

  void punct(char c) {
    switch (c) {
      case '(':
        open_.push_back(Opened::Paren);
        break;
      case '[': {
        bool subscript = !tokens_.empty() && (tokens_.back().kind != TokenKind::Punct ||
                                              token_is_one_of(tokens_.back().text, {")", "]"}));
        open_.push_back(subscript ? Opened::Subscript : Opened::LambdaBracket);
        break;
      }
      case '{':
        open_.push_back(brace_kind());
        break;
      case ')':
      case '}':
        if (!open_.empty()) open_.pop_back();
        break;
      case ']':
        closed_subscript_ = !open_.empty() && open_.back() == Opened::Subscript;
        if (!open_.empty()) open_.pop_back();
        break;
      default:
        break;
    }
    push_token(TokenKind::Punct, std::string(1, c));
  }

  void push_token(TokenKind kind, std::string text) { tokens_.push_back({kind, std::move(text)}); }

  bool inside_initializer() const {
    for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
      if (*it == Opened::Block) return false;
      if (*it == Opened::Initializer) return true;
    }
    return false;
  }

  // Whether the `{` about to be read opens a block (a body, a scope, a class) or initialises.
  Opened brace_kind() const {
    if (tokens_.empty()) return Opened::Block;
    const SourceToken& prev = tokens_.back();
    if (prev.kind == TokenKind::Literal) return Opened::Initializer;
    if (prev.kind == TokenKind::Punct) {
      if (prev.text == "{") {
        return !open_.empty() && open_.back() == Opened::Block ? Opened::Block
                                                               : Opened::Initializer;
      }
      if (prev.text == "]") return closed_subscript_ ? Opened::Initializer : Opened::Block;
      if (token_is_one_of(prev.text, {")", ";", "}", ":", "&", "&&"})) return Opened::Block;
      if (prev.text != ">") return Opened::Initializer;
    } else {
      if (token_is_one_of(prev.text, {"else", "do", "try", "const", "noexcept", "override", "final",
                                "mutable", "volatile", "namespace"})) {
        return Opened::Block;
      }
      if (token_is_one_of(prev.text, {"return", "co_return", "co_yield", "throw"})) {
        return Opened::Initializer;
      }
    }
    return after_type_or_name();
  }

  // Before the `{` stands a name or a type: a trailing return type and a class head open a body,
  // anything else (`Point{`, `std::vector<int>{`, `value{`) initialises.
  Opened after_type_or_name() const {
    int angles = 0;
    for (auto it = tokens_.rbegin(); it != tokens_.rend(); ++it) {
      const std::string& t = it->text;
      if (angles > 0) {
        if (t == ">") ++angles;
        if (t == "<") --angles;
        continue;
      }
      if (it->kind == TokenKind::Word) {
        if (token_is_one_of(t, {"struct", "class", "union", "enum", "namespace"})) return Opened::Block;
        continue;
      }
      if (t == ">") {
        ++angles;
        continue;
      }
      if (token_is_one_of(t, {"::", ",", ":", "*", "&", "&&"})) continue;
      return t == "->" ? Opened::Block : Opened::Initializer;
    }
    return Opened::Block;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  int line_ = 1;
  bool line_start_ = true;
  bool closed_subscript_ = false;
  std::vector<SourceToken> tokens_;
  std::vector<Opened> open_;
  std::vector<int> found_;
};

std::vector<int> propagation_misuses(std::string_view source) {
  return PropagationScanner(source).misuses();
}

TEST(Propagation, NoSourceReturnsFromInsideAnInitializer) {
  const fs::path root(KORL_SOURCE_DIR);
  std::size_t uses = 0;
  for (const char* top : {"src", "tests", "fuzz", "bench"}) {
    if (!fs::exists(root / top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      const std::string source = text.str();
      for (std::size_t at = 0; (at = source.find("KORL_TRY(", at)) != std::string::npos; ++at) {
        ++uses;
      }
      for (int line : propagation_misuses(source)) {
        ADD_FAILURE() << entry.path().lexically_relative(root).generic_string() << ":" << line
                      << ": KORL_TRY inside an initializer's braces skips the destructors of "
                         "what is already built when it returns; read it into a local first";
      }
    }
  }
  EXPECT_GT(uses, 100u) << "the scan found too little to be looking at the tree";
}

TEST(Propagation, ScannerTellsInitializersFromBlocks) {
  struct Case {
    const char* source;
    std::vector<int> lines;
  };
  const Case cases[] = {
      // Aggregates, designated or not, and initializer lists.
      {"Result<W> f() {\n  return W{\n    .a = KORL_TRY(a()),\n    .b = KORL_TRY(b()),\n  };\n}",
       {3, 4}},
      {"Result<W> f() { W w{x, KORL_TRY(b())}; return w; }", {1}},
      {"Result<V> f() { return std::vector<std::string>{KORL_TRY(a())}; }", {1}},
      {"Result<J> f() { return J{{\"k\", KORL_TRY(a())}}; }", {1}},
      {"Result<W> f() { W w = {x, KORL_TRY(b())}; return w; }", {1}},
      {"Result<W> f() { return {x, KORL_TRY(b())}; }", {1}},
      {"Result<W> f() { return W{x, g(KORL_TRY(b()))}; }", {1}},
      {"Result<W> f() { int a[2]{KORL_TRY(b()), 1}; }", {1}},
      {"Result<E> f() { return E{Inner{KORL_TRY(a())}}; }", {1}},
      {"Foo::Foo() : a_{KORL_TRY(a())} {}", {1}},
      // Blocks of every kind, and lambdas whose return leaves only the lambda.
      {"Result<W> f() {\n  auto a = KORL_TRY(a());\n  return W{std::move(a)};\n}", {}},
      {"Result<W> f() const { if (x) { KORL_TRY(a()); } else { KORL_TRY(b()); } }", {}},
      {"auto g = [&]() -> Result<std::vector<int>> { return KORL_TRY(a()); };", {}},
      {"auto g = [&] { return KORL_TRY(a()); };", {}},
      {"W w{x, [&]() -> Result<int> { return KORL_TRY(a()); }()};", {}},
      {"Result<W> f() { switch (k) { case 1: { return KORL_TRY(a()); } } }", {}},
      {"namespace n {\nstruct S : public B<int> { Result<int> f() { return KORL_TRY(a()); } };\n}",
       {}},
      {"Result<W> f() { { auto a = KORL_TRY(a()); } do { KORL_TRY(b()); } while (0); }", {}},
      {"Result<W> f() { call(x, KORL_TRY(a())); return KORL_TRY(b()) + y; }", {}},
      // Words that only look like a use.
      {"Result<W> f() { return W{x, /* KORL_TRY(a()) */ \"KORL_TRY(b())\", R\"(KORL_TRY(c))\"}; }",
       {}},
      {"#define KORL_TRY(...) ({ auto r = (__VA_ARGS__); std::move(*r); })\nint x{1'000};", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(propagation_misuses(c.source), c.lines) << c.source;
  }
}

}  // namespace
