// The global symbol table.
//
// Every global name of the link is one Symbol in a table of 512 buckets.  The
// bucket of a name is the plain sum of its first 128 bytes; a new symbol goes
// to the head of its chain.  That order is visible: the map, the COFF writer,
// the compressor and the undefined-symbol report all walk the table bucket by
// bucket, each chain from its head, so the hash and the insertion rule are
// part of the output format and must not change.
//
// Names are significant to 128 characters with letter case kept; a longer
// name is the same symbol as its first 128 characters.
//
// Compiler-made names are much alike, so their byte sums crowd into a narrow
// band of buckets and the chains grow long (about 40 symbols a chain at
// 20000 symbols).  Lookups therefore go through a hash index kept beside the
// buckets; the buckets still decide every walk order.
#include "link/lksym.h"

#include <cstring>

#include "driver/lkdiag.h"
#include "input/lklex.h"
#include "input/lkread.h"

SymState sym_state;

namespace {

size_t significant_length(const char* name) { return strnlen(name, LEX_NAME_MAX); }

unsigned sym_hash(const char* name, size_t length) {
  unsigned sum = 0;
  for (size_t i = 0; i < length; ++i) sum += static_cast<unsigned char>(name[i]);
  return sum % SYM_HASH_SIZE;
}

bool starts_with(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

void sym_reset() { sym_state = SymState{}; }

Symbol* sym_lookup(const char* name, bool create) {
  std::string_view key(name, significant_length(name));
  auto found = sym_state.index.find(key);
  if (found != sym_state.index.end()) return found->second;
  if (!create) return nullptr;
  Symbol* s = new_record<Symbol>();
  s->name.assign(key);
  unsigned bucket = sym_hash(name, key.size());
  s->next = sym_state.buckets[bucket];
  sym_state.buckets[bucket] = s;
  // The record never moves and its name never changes, so the index may
  // refer to the name's characters.
  sym_state.index.emplace(std::string_view(s->name), s);
  return s;
}

uint32_t sym_value(const Symbol* sym) {
  if (sym->moved != 0) return sym->moved;
  if (!sym->segment || (sym->flags & SYM_ABS)) return sym->value;
  const Area* area = sym->segment->area;
  if (sym_state.cmdline_eval && !(area && (area->state & AREA_BASE_SET))) {
    link_error("command line option: symbol '%s' address not yet known", sym->name.c_str());
    link_exit(1);
  }
  return sym->value + sym->segment->address;
}

bool sym_find_value(const char* name, uint32_t* out) {
  const Symbol* s = sym_lookup(name, false);
  if (!s) return false;
  *out = sym_value(s);
  return true;
}

void sym_set_moved(Symbol* sym, uint32_t address) { sym->moved = address; }

Symbol* sym_define(const char* name, bool absolute, uint32_t value, AreaSegment* segment) {
  Symbol* s = sym_lookup(name, true);
  if (s->flags & SYM_DEF) link_error("multiple define: '%s'", s->name.c_str());
  // A later definition replaces the earlier one whole, including whether it
  // is absolute, so that its value is read against its own segment.
  s->flags = (s->flags & ~SYM_ABS) | SYM_DEF | (absolute ? SYM_ABS : 0u);
  s->value = value;
  s->segment = segment;
  if (starts_with(s->name, "$cb$"))
    s->flags |= SYM_CB;
  else if (starts_with(s->name, "$ce$"))
    s->flags |= SYM_CE;
  return s;
}

Symbol* sym_reference(const char* name, uint32_t value) {
  Symbol* s = sym_lookup(name, true);
  if (value != 0) link_error("non zero S_REF");
  return s;
}

void sym_add_global_def(const char* text) { sym_state.global_defs.emplace_back(text); }

void sym_apply_globals() {
  // While set, a symbol whose area has no address yet is refused rather than
  // read as an offset from zero.
  sym_state.cmdline_eval = true;
  for (const std::string& text : sym_state.global_defs) {
    lex_set_text(text.c_str());
    LexName name;
    lex_name(name);
    int sep = lex_skip_blanks();
    if (sep != '=' && sep != ':') {
      link_error("no '=' or ':' in global expression");
      continue;
    }
    // The expression is evaluated before the name is entered, so that
    // "-d x=x+1" with no other x reports x as undefined instead of reading
    // the empty symbol it would otherwise have just created.
    uint32_t value = expr_eval(0);
    Symbol* s = sym_lookup(name, true);
    if (s->flags & SYM_DEF) {
      link_error("redefinition of symbol '%s'", s->name.c_str());
      s->segment = nullptr;
    }
    s->value = value;
    s->flags |= SYM_DEF | SYM_ABS;
  }
  sym_state.cmdline_eval = false;
}

void sym_report_undefined(FILE* stream) {
  const Area* first_area = reader_state.area_list;
  AreaSegment* first_segment = first_area ? first_area->segments : nullptr;
  // The modules that refer to each undefined symbol, in header order and
  // once per reference, gathered in one walk over the headers.
  std::unordered_map<const Symbol*, std::vector<const Header*>> referrers;
  for (const Header* h = reader_state.header_list; h; h = h->next)
    for (const Symbol* entry : h->symbols)
      if (entry && !(entry->flags & SYM_DEF)) referrers[entry].push_back(h);

  sym_for_each([&](Symbol* s) {
    // Give an unplaced relocatable symbol a segment so that relocation reads
    // a defined value.  Without any area in the link it stays without one.
    if (!s->segment && !(s->flags & SYM_ABS)) s->segment = first_segment;
    if (s->flags & SYM_DEF) return;
    set_message_file(nullptr);
    auto found = referrers.find(s);
    if (found == referrers.end()) return;
    for (const Header* h : found->second) {
      std::string file = replace_ext(h->module_name, ".o");
      if (stream == stderr) {
        link_error("file '%s': undefined symbol '%s'", file.c_str(), s->name.c_str());
      } else {
        std::fprintf(stream, "file '%s': undefined symbol '%s'\n", file.c_str(), s->name.c_str());
        diag_state.error_count++;
      }
    }
  });
}
