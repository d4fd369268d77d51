// The driver's settings: words, option files, the environment, options, base
// names and the list of files to link.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/lkdiag.h"
#include "driver/lkmain.h"
#include "testutil.h"

namespace {

using Words = std::vector<std::string>;

// The driver keeps its settings, file list and diagnostics in globals, so each test begins and
// ends with a reset. Both environment variables are removed as well, or a value from the
// developer's shell would add words or a library directory to the results.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("ZRV_LIB");
    unsetenv("ZRV430_LINKER_OPTS");
    link_reset_all();
  }
  void TearDown() override {
    unsetenv("ZRV_LIB");
    unsetenv("ZRV430_LINKER_OPTS");
    link_reset_all();
  }

  // Puts a program name in front, as in argv. The steps carry that first word through to their
  // results, so expected lists are built with this helper too.
  static Words with_invocation(const Words& args) {
    Words w{"norvel"};
    w.insert(w.end(), args.begin(), args.end());
    return w;
  }

  // Resets before parsing, so that calls in one test do not add up. The settings come back as a
  // copy, while the file list stays in model_state for file_names() until the next reset.
  LinkSettings parse(const Words& args) {
    link_reset_all();
    parse_options(with_invocation(args));
    return model_state.settings;
  }

  Words file_names() {
    Words names;
    for (InputFile* f = model_state.files; f; f = f->next) names.push_back(f->name);
    return names;
  }

  // Runs a step that is expected to end the program; answers its status and
  // what it wrote.
  template <class F>
  RunResult expect_exit(F&& step) {
    // The status is set just when the step throws LinkExit. A step that returns normally leaves
    // RunResult's initial value, so tests compare the status as well as the text.
    RunResult r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
      step();
    } catch (const LinkExit& e) {
      r.status = e.status;
    }
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
  }
};

// An "-o" names the base wherever it stands, and the last one wins. Without it the first file
// gives the name: "-lm" stands for libm.a, which is cut to "libm", and "a.b.c" is cut at its first
// dot to "a".
TEST_F(DriverTest, BaseNameRules) {
  struct Case {
    Words args;
    const char* base;
  } cases[] = {
      {{}, ""},
      {{"-o", "out.x", "-o", "other"}, "other"},
      {{"main.o", "-o", "out"}, "out"},
      {{"-o", "out", "main.o"}, "out"},
      {{"-lm", "main.o"}, "libm"},
      // Only the file-name part is cut, before its first "."; the directory
      // part stays whatever dots it has.
      {{"../obj/main.o", "util.o"}, "../obj/main"},
      {{"./main.o"}, "./main"},
      {{"proj.v2/build/main.o"}, "proj.v2/build/main"},
      {{"main.o"}, "main"},
      {{"-o", "../out/prog.hex"}, "../out/prog"},
      {{"-o../out/prog.hex"}, "../out/prog"},
      {{"a.b.c", "d.o"}, "a"},
      // A dot in the directory part is not an extension.
      {{"-o", "../out/prog"}, "../out/prog"},
      {{"-o", "build.d\\prog"}, "build.d\\prog"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.args).base_name, c.base) << ::testing::PrintToString(c.args);
}

// A base name without a file-name part would give outputs such as "out/.hex".
TEST_F(DriverTest, BaseNameWithoutFileNameIsRefused) {
  struct Case {
    Words args;
    // The message quotes the name after the cut: "obj/.hidden.o" loses all from the first dot of
    // its file-name part and is reported as 'obj/'.
    const char* err;
  } cases[] = {
      {{"-o", "out/"}, "!ERROR output name 'out/' has no file name\n"},
      {{".o"}, "!ERROR output name '' has no file name\n"},
      {{"obj/.hidden.o"}, "!ERROR output name 'obj/' has no file name\n"},
  };
  for (const auto& c : cases) {
    RunResult r = expect_exit([&] {
      parse(c.args);
      check_name_limits();
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
}

TEST_F(DriverTest, OptionValues) {
  EXPECT_EQ(parse({"-g"}).debug_level, 1);
  EXPECT_EQ(parse({"-g3"}).debug_level, 3);
  EXPECT_EQ(parse({"-g0"}).debug_level, 0);
  EXPECT_EQ(parse({"-gx"}).debug_level, 0);
  // A level too large for an int stops at 2147483647 instead of wrapping round.
  EXPECT_EQ(parse({"-g99999999999999"}).debug_level, 2147483647);
  EXPECT_EQ(parse({"-Dfoo"}).diag_level, 1);
  // Repeated "-D" options add up, while text joined to one, as in "-Dfoo", still counts once.
  EXPECT_EQ(parse({"-D", "-D"}).diag_level, 2);
  EXPECT_EQ(parse({"-elim"}).diag_level, 0);
  EXPECT_EQ(parse({"-elim:data"}).diag_level, 0);

  // Fill values follow C's prefixes, so "010" is octal 8. "-1" wraps to 0xffffffff in 32 bits, and
  // text without a number gives 0 yet still turns fill_all on.
  struct Fill {
    const char* text;
    uint32_t value;
  } fills[] = {{"0x1F", 0x1f}, {"0X1f", 0x1f}, {"010", 8}, {"17", 17}, {"-1", 0xffffffffu},
               {"+5", 5},      {"junk", 0},    {"0x", 0}};
  for (const auto& f : fills) {
    LinkSettings s = parse({std::string("-F") + f.text});
    EXPECT_EQ(s.fill_value, f.value) << f.text;
    EXPECT_TRUE(s.fill_all);
  }
  // The value may also be the next word. An explicit 0 can be told from no option at all, because
  // the default fill is 0xff.
  LinkSettings s = parse({"-F", "0x00"});
  EXPECT_EQ(s.fill_value, 0u);
  EXPECT_FALSE(parse({}).fill_all);
  EXPECT_EQ(parse({}).fill_value, 0xffu);

  EXPECT_EQ(parse({}).output_format, unsigned{FMT_HEX});
  EXPECT_EQ(parse({"-fmots19"}).output_format, unsigned{FMT_S19});
  EXPECT_EQ(parse({"-f", "coff"}).output_format, unsigned{FMT_COFF});
  // A later "-f" replaces the earlier format rather than adding to it. Two formats at once need a
  // combined name such as "ihx_coff", which sets both bits.
  EXPECT_EQ(parse({"-fcoff", "-fintelhex"}).output_format, unsigned{FMT_HEX});
  EXPECT_EQ(parse({"-fihx_coff"}).output_format, unsigned{FMT_HEX | FMT_COFF});

  s = parse({"-O", "-R", "-u", "start.o", "-L", "lib", "-m"});
  EXPECT_TRUE(s.compress);
  EXPECT_TRUE(s.no_startup);
  EXPECT_EQ(s.startup_name, "start.o");
  // Parsing stores the directory as typed, with no slash at the end. That is the job of
  // normalise_library_dir(), which has to run before the directory is joined to a file name.
  EXPECT_EQ(s.library_dir, "lib");
  EXPECT_EQ(parse({}).startup_name, "crt430.o");
}

TEST_F(DriverTest, UsageForUnknownOptions) {
  // "-e" and "-el" are mere beginnings of "-elim" and "-elimx" runs past it. None of them may pass
  // for that option.
  for (const Words& args : {Words{"-x"}, Words{"-"}, Words{"-elimx"}, Words{"-e"}, Words{"-el"}}) {
    RunResult r = expect_exit([&] { parse(args); });
    EXPECT_EQ(r.status, 1) << args[0];
    // Searching backwards from position 0 can match at the start alone, so this asks whether the
    // output begins with the usage line.
    EXPECT_EQ(r.out.rfind("Usage: [options] file [file ...] [-l<f>]\n", 0), 0u) << args[0];
    EXPECT_EQ(r.err, "");
  }
  RunResult r = expect_exit([&] { parse({"-fbogus"}); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "!ERROR unknown output format: bogus\n");
  EXPECT_EQ(r.out.rfind("Usage:", 0), 0u);
  EXPECT_EQ(diag_state.error_count, 1);
}

TEST_F(DriverTest, ValueTakingOptionAsLastArgument) {
  // Each of these takes the next word as its value when none is joined to it. At the end of the
  // line there is no next word, so the run stops with an error and prints no usage text.
  for (const char* opt : {"-b", "-d", "-f", "-F", "-L", "-o", "-u"}) {
    RunResult r = expect_exit([&] { parse({"main.o", opt}); });
    EXPECT_EQ(r.status, 1) << opt;
    EXPECT_EQ(r.err, std::string("!ERROR option '") + opt + "' needs a value\n");
    EXPECT_EQ(r.out, "");
  }
  // Options that take no separate value are fine at the end.
  EXPECT_EQ(parse({"-g"}).debug_level, 1);
  EXPECT_EQ(file_names(), Words{});
  // "-l" puts "lib" before its text and ".a" after it, so with no text it still adds a file,
  // "lib.a".
  parse({"-l"});
  EXPECT_EQ(file_names(), Words{"lib.a"});
}

TEST_F(DriverTest, NameLimitsAreRefused) {
  // The limit applies to the finished name: 3 for "lib", 300 and 2 for ".a" make 305 characters.
  // With 250 the sum is exactly 255, which still fits.
  RunResult r = expect_exit([&] { parse({"-l" + std::string(300, 'm')}); });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("longer than 255 characters"), std::string::npos) << r.err;
  // The longest library name that fits is accepted whole.
  parse({"-l" + std::string(250, 'm')});
  EXPECT_EQ(file_names()[0].size(), 255u);

  std::string long_dir(5000, 'd');
  char arg0[] = "norvel", arg1[] = "-L", arg2[] = "-R";
  r = expect_exit([&] {
    // The count of 4 passed below leaves out the closing null pointer, as main's argc does. The
    // words are writable arrays because argv holds plain char pointers.
    char* argv[] = {arg0, arg1, long_dir.data(), arg2, nullptr};
    lkmain_run(4, argv);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "!ERROR library directory longer than 4096 characters\n");

  std::string long_out(5000, 'o');
  char arg_o[] = "-o";
  r = expect_exit([&] {
    char* argv[] = {arg0, arg_o, long_out.data(), arg2, nullptr};
    lkmain_run(4, argv);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "!ERROR output name longer than 4096 characters\n");
}

// A closed pair of quotes forms a word of its own even without spaces around it, so -o"x y"z gives
// three words and "" gives an empty one. A quote that is never closed still starts a new word, but
// stays in it as a character, and that word runs to the end of the text.
TEST_F(DriverTest, SplitWords) {
  struct Case {
    const char* text;
    Words words;
  } cases[] = {
      {"", {}},
      {" \t\n\r\v\f ", {}},
      {"a b\tc\n", {"a", "b", "c"}},
      {"-o\"x y\"z", {"-o", "x y", "z"}},
      {"\"a b\" c", {"a b", "c"}},
      {"\"\"", {""}},
      {"\"open to the end", {"\"open to the end"}},
      {"word\r", {"word"}},  // CR LF option files
      {"x\"y", {"x", "\"y"}},
  };
  for (const auto& c : cases) {
    Words table;
    split_words(c.text, table);
    EXPECT_EQ(table, c.words) << c.text;
  }
}

TEST_F(DriverTest, WordTableOverflow) {
  std::string text;
  // The space after each "w" matters: it makes "last" below a separate 513th word, one more than
  // the table holds, instead of part of the 512th.
  for (int i = 0; i < 512; ++i) text += "w ";
  Words table;
  split_words(text, table);
  EXPECT_EQ(table.size(), 512u);
  RunResult r = expect_exit([&] {
    Words t;
    split_words(text + "last", t);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "argument table overflow\n");
}

// The words of a file take the place of its "@" word, at any depth. Here outer gives "-o first",
// then inner's x.o and y.o, then "after", and the empty file adds nothing.
TEST_F(DriverTest, OptionFilesExpandInPlace) {
  ScratchDir dir;
  dir.write("outer", "-o first\n@" + dir.file("inner") + " after\n");
  dir.write("inner", "x.o\n\n  y.o  \n");
  dir.write("empty", "  \n\n");
  dir.write("tail", "t.o");
  Words got = expand_option_files(
      with_invocation({"a.o", "@" + dir.file("outer"), "@", dir.file("empty"), "@" + dir.file("tail"),
                       "b.o"}));
  EXPECT_EQ(got, with_invocation({"a.o", "-o", "first", "x.o", "y.o", "after", "t.o", "b.o"}));
  // Files named with a plain "@" are not put on the list for deletion; that takes "@-".
  EXPECT_TRUE(diag_state.delete_at_exit.empty());

  // The same file twice side by side is no loop.
  got = expand_option_files(with_invocation({"@" + dir.file("tail"), "@" + dir.file("tail")}));
  EXPECT_EQ(got, with_invocation({"t.o", "t.o"}));
}

TEST_F(DriverTest, OptionFilesToDeleteAreAllRemembered) {
  ScratchDir dir;
  Words args;
  for (int i = 0; i < 12; ++i) {
    std::string name = dir.file("opt" + std::to_string(i));
    write_file(name, "f" + std::to_string(i) + ".o\n");
    // Odd files are joined to "@-" and even ones follow it as a separate word. Twelve files of one
    // word each, plus the program name, make the 13 words expected below.
    args.push_back(i % 2 ? "@-" + name : "@-");
    if (i % 2 == 0) args.push_back(name);
  }
  Words got = expand_option_files(with_invocation(args));
  EXPECT_EQ(got.size(), 13u);
  EXPECT_EQ(got[12], "f11.o");
  ASSERT_EQ(diag_state.delete_at_exit.size(), 12u);
  diag_run_cleanups();
  for (int i = 0; i < 12; ++i) EXPECT_FALSE(dir.exists("opt" + std::to_string(i))) << i;
}

TEST_F(DriverTest, OptionFileErrors) {
  ScratchDir dir;
  dir.write("self", "a.o @" + dir.file("self") + "\n");
  // Naming itself inside its own text is the shortest loop. The ping and pong pair closes one
  // through a different spelling, and the error names "./ping", so the loop is seen on the first
  // return to the file and not a round later at pong.
  dir.write("ping", "@" + dir.file("pong"));
  dir.write("pong", "b.o @" + dir.file("./ping"));  // another spelling of the same file
  std::string many;
  for (int i = 0; i < 513; ++i) many += "w\n";
  dir.write("many", many);

  struct Case {
    Words args;
    std::string err;
  } cases[] = {
      {{"@" + dir.file("self")}, "!ERROR option file '" + dir.file("self") + "' includes itself\n"},
      {{"@" + dir.file("ping")}, "!ERROR option file '" + dir.file("./ping") + "' includes itself\n"},
      {{"@" + dir.file("missing")}, "can't open file " + dir.file("missing") + "\n"},
      {{"@" + dir.path()}, "can't open file " + dir.path() + "\n"},
      {{"a.o", "@"}, "!ERROR missing option file name after '@'\n"},
      {{"a.o", "@-"}, "!ERROR missing option file name after '@-'\n"},
      {{"@" + dir.file("many")}, "argument table overflow\n"},
  };
  for (const auto& c : cases) {
    RunResult r = expect_exit([&] { expand_option_files(with_invocation(c.args)); });
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(DriverTest, EnvironmentGoesBeforeTheCommandLine) {
  setenv("ZRV430_LINKER_OPTS", "-o first -D", 1);
  setenv("ZRV_LIB", "/opt/lib", 1);
  Words got = add_env_options(with_invocation({"-o", "second"}));
  // Words from the environment go right after the program name. The command line's "-o second" is
  // therefore parsed later and wins. ZRV_LIB adds no word: it goes straight into the settings.
  EXPECT_EQ(got, with_invocation({"-o", "first", "-D", "-o", "second"}));
  EXPECT_EQ(model_state.settings.library_dir, "/opt/lib");
  parse_options(got);
  EXPECT_EQ(model_state.settings.base_name, "second");

  // A value quoted as a whole loses its outer quotes (and so its last character).
  setenv("ZRV430_LINKER_OPTS", "\"-R -g2\"", 1);
  // With the quotes left on, split_words() would make this a single word, "-R -g2". Taking them
  // off first gives two options.
  EXPECT_EQ(add_env_options(with_invocation({})), with_invocation({"-R", "-g2"}));
  // A lone quote is both the first and the last character of the value. It must give no words and
  // do no harm.
  setenv("ZRV430_LINKER_OPTS", "\"", 1);
  EXPECT_EQ(add_env_options(with_invocation({"a.o"})), with_invocation({"a.o"}));
}

// The program's arguments take the short way (parsed where they lie) when no
// words come from the environment and no option file is named, the long way
// through the three steps otherwise: either way the settings and the list
// are the steps' own.
TEST_F(DriverTest, GatheringTheProgramsArgumentsIsTheThreeSteps) {
  ScratchDir dir;
  dir.write("more", "-g2 third.o\n");
  struct Case {
    Words args;
    const char* opts;  // ZRV430_LINKER_OPTS, or null
    const char* lib;   // ZRV_LIB, or null
  } cases[] = {
      {{"main.o", "util.o", "libx.a"}, nullptr, nullptr},
      {{"-L", "lib", "main.o", "-lm", "-o", "out/prog", "-R", "-fihx_coff", "x.o"}, nullptr, "/env/lib"},
      {{"-Lcmd", "main.o"}, nullptr, "/env/lib"},
      {{"main.o"}, nullptr, "/env/lib"},
      {{"main.o", "@" + dir.file("more"), "last.o"}, nullptr, nullptr},
      {{"main.o"}, "-R -o first", "/env/lib"},
      {{}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto environment = [&] {
      unsetenv("ZRV430_LINKER_OPTS");
      unsetenv("ZRV_LIB");
      if (c.opts) setenv("ZRV430_LINKER_OPTS", c.opts, 1);
      if (c.lib) setenv("ZRV_LIB", c.lib, 1);
    };
    // Both rounds start from the same environment and a fresh reset, so a difference can come just
    // from the way the arguments were gathered.
    environment();
    link_reset_all();
    parse_options(expand_option_files(add_env_options(with_invocation(c.args))));
    // This must be a copy, because the reset before the second round clears model_state. The
    // reference taken later reads the live settings.
    const LinkSettings want = model_state.settings;
    const Words want_files = file_names();

    environment();
    link_reset_all();
    Words words = with_invocation(c.args);
    std::vector<char*> argv;
    // The pointers lead into the strings of words, so that vector has to be complete before this
    // loop and stay unchanged while the arguments are in use.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    gather_options(static_cast<int>(words.size()), argv.data());
    const LinkSettings& got = model_state.settings;
    const std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(file_names(), want_files) << what;
    EXPECT_EQ(got.base_name, want.base_name) << what;
    EXPECT_EQ(got.base_named, want.base_named) << what;
    EXPECT_EQ(got.library_dir, want.library_dir) << what;
    EXPECT_EQ(got.no_startup, want.no_startup) << what;
    EXPECT_EQ(got.debug_level, want.debug_level) << what;
    EXPECT_EQ(got.output_format, want.output_format) << what;
  }
}

TEST_F(DriverTest, LibraryDirectoryNormalisation) {
  // An empty directory stays empty, since a slash added to it would name the root. Otherwise
  // backslashes turn into slashes and the result ends in one slash, which is not doubled if
  // already there.
  EXPECT_EQ(normalise_library_dir(""), "");
  EXPECT_EQ(normalise_library_dir("lib"), "lib/");
  EXPECT_EQ(normalise_library_dir("lib/"), "lib/");
  EXPECT_EQ(normalise_library_dir("c:\\zrv\\lib"), "c:/zrv/lib/");
  EXPECT_EQ(normalise_library_dir("lib\\"), "lib/");
}

TEST_F(DriverTest, StartupFileSearch) {
  ScratchDir dir;
  dir.write("crt430.o", "");
  // The slash is added by hand because the search puts the directory and the name together as they
  // are.
  model_state.settings.library_dir = dir.path() + "/";
  EXPECT_EQ(find_startup_file("crt430.o"), dir.file("crt430.o"));
  // Absolute, relative-to-here and drive-letter names are used as given.
  EXPECT_EQ(find_startup_file(dir.file("crt430.o")), dir.file("crt430.o"));

  set_message_file("last.o");
  // The library directory does hold crt430.o, so the failure of the first three names shows that
  // they are not looked up there. "./crt430.o" relies on the tests' working directory having no
  // such file. The plain "missing.o" is reported with the library directory in front.
  for (const char* name : {"./crt430.o", "\\crt430.o", "c:crt430.o", "missing.o"}) {
    std::string expected = std::string(name) == "missing.o" ? dir.path() + "/missing.o" : name;
    RunResult r = expect_exit([&] { find_startup_file(name); });
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.err, "!ERROR cannot open library file '" + expected + "'\n");
  }
  // A directory is no startup file.
  model_state.settings.library_dir.clear();
  RunResult r = expect_exit([&] { find_startup_file(dir.path()); });
  EXPECT_EQ(r.status, 1);
}

TEST_F(DriverTest, FileListOrder) {
  ScratchDir dir;
  dir.write("crt430.o", "");
  setenv("ZRV_LIB", dir.path().c_str(), 1);
  Words args = with_invocation({"main.o", "-lm", "util.o", "libx.a"});
  parse_options(add_env_options(args));
  // The order counts: the directory is known after parsing, and add_startup_files() needs it with
  // its slash to find crt430.o.
  model_state.settings.library_dir = normalise_library_dir(model_state.settings.library_dir);
  add_startup_files();
  EXPECT_EQ(file_names(), (Words{dir.file("crt430.o"), "main.o", "libm.a", "util.o", "libx.a",
                                 "libc430.a"}));
  // The startup file now heads the list, but the base name was settled during parsing, from the
  // first file the user gave.
  EXPECT_EQ(model_state.settings.base_name, "main");

  // -R links exactly the files given.
  link_reset_all();
  // Standing after the files, "-R" still works, because the startup file and the C library are
  // added in a later step, once all options are known.
  args.push_back("-R");
  parse_options(args);
  add_startup_files();
  EXPECT_EQ(file_names(), (Words{"main.o", "libm.a", "util.o", "libx.a"}));
}

}  // namespace
