// The link model's shared part: the settings and the list of files.
//
// Everything else of the model is owned by the unit that builds it; only the
// record lookups that every reader of a module needs sit with the types
// (inline, in the header), so that relocation, the layout and the writers
// need not reach into the reader for them.
#include "model/lkmodel.h"

#include "base/lkdiag.h"

ModelState model_state;

void model_reset() { model_state = ModelState{}; }

InputFile* add_input_file(const std::string& name) {
  InputFile* f = new_record<InputFile>();
  f->name = name;
  InputFile** tail = &model_state.files;
  while (*tail) tail = &(*tail)->next;
  *tail = f;
  return f;
}
