/*
 * Builds ITypeInfo objects at run time from the member tables that drive dispatch, so that callers
 * can read an interface's functions, types and names. RegisterTable records, per IID, a function
 * that yields the table; TableTypeInfo looks it up, calls it and wraps the result in a new
 * TypeInfo. Ids, kinds and signatures come from that table, while parameter names, help and
 * function flags come from the IDL data matched by IID, which may be absent. A user-defined type
 * in a signature becomes a handle that GetRefTypeInfo turns back into an IID and sends through the
 * same lookup, so that interface must be registered too. The registry is the one piece of changing
 * shared state, and a single mutex guards it.
 */
#include "server/typeinfo.h"

#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "runtime/ref.h"
#include "server/idl_members.h"

namespace bmc::dispatch {
namespace {

// Keeps the function that yields the table, not the table itself, so registering an interface does
// not call for its members yet.
struct Registered {
  IID iid;
  MemberTable (*members)();
};

// A local static is constructed on first use, so registration works even from another file's
// static initializers, whatever order they run in.
std::mutex& RegistryLock() {
  static std::mutex m;
  return m;
}
std::vector<Registered>& Registry() {
  static std::vector<Registered> tables;
  return tables;
}

// Returns the registered function, or null for an unknown IID. The caller runs it after the lock
// is released, so it may itself register tables without deadlocking on this non-recursive mutex.
MemberTable (*TableOf(REFIID iid))() {
  std::lock_guard<std::mutex> hold(RegistryLock());
  for (const Registered& r : Registry())
    if (r.iid == iid) return r.members;
  return nullptr;
}

// Finds the IDL data of an interface by IID, or null. The index is written only on a match; plus
// one, it is the handle that Describe hands out.
const idl::Interface* DocsOf(REFIID iid, size_t* index = nullptr) {
  size_t count = 0;
  const idl::Interface* all = idl::Interfaces(&count);
  for (size_t i = 0; i < count; ++i) {
    if (all[i].iid == iid) {
      if (index) *index = i;
      return &all[i];
    }
  }
  return nullptr;
}

// Id and kind must both match, because the getter and the putter of a property share an id. Null
// docs are accepted, so callers can pass docs_ unchecked.
const idl::Function* DocsOf(const idl::Interface* docs, const Member& m) {
  if (!docs) return nullptr;
  for (size_t i = 0; i < docs->count; ++i)
    if (docs->functions[i].id == m.id && docs->functions[i].kind == m.kind) return &docs->functions[i];
  return nullptr;
}

// Cuts a signature at its commas: "I4,PTR R4" gives "I4" and "PTR R4". An empty signature gives an
// empty list, which stands for no parameters.
std::vector<std::string> Split(const std::string& signature) {
  std::vector<std::string> types;
  size_t start = 0;
  while (start < signature.size()) {
    const size_t comma = signature.find(',', start);
    types.push_back(signature.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return types;
}

// "PTR PTR USERDEFINED" is three descriptors deep.
size_t Depth(const std::string& type) {
  // One for the leaf plus one for each "PTR ": in the example the matches at 0 and 4 give 3.
  // Describe fills exactly this many nodes, so the two must agree or the block in GetFuncDesc is
  // overrun.
  size_t n = 1;
  for (size_t at = type.find("PTR "); at != std::string::npos; at = type.find("PTR ", at + 4)) ++n;
  return n;
}

VARTYPE LeafType(const std::string& leaf) {
  if (leaf == "I4") return VT_I4;
  if (leaf == "UI4") return VT_UI4;
  if (leaf == "UI2") return VT_UI2;
  if (leaf == "R4") return VT_R4;
  if (leaf == "BSTR") return VT_BSTR;
  if (leaf == "UNKNOWN") return VT_UNKNOWN;
  if (leaf == "DISPATCH") return VT_DISPATCH;
  // A name not listed above is taken as an interface, which Describe then resolves through the
  // reference.
  return VT_USERDEFINED;
}

// Fills the chain for type from nodes[0] on; a user-defined leaf refers to
// the interface reference names, as GetRefTypeInfo's handle.
void Describe(const std::string& type, const IID* reference, TYPEDESC* nodes) {
  // For "PTR PTR USERDEFINED", nodes[0] points to nodes[1] and that to nodes[2], the leaf. The
  // nodes link to each other by address, so the array must stay where it is while the description
  // is in use.
  std::string rest = type;
  TYPEDESC* t = nodes;
  while (rest.compare(0, 4, "PTR ") == 0) {
    t->vt = VT_PTR;
    t->lptdesc = t + 1;
    ++t;
    rest.erase(0, 4);
  }
  t->vt = LeafType(rest);
  if (t->vt == VT_USERDEFINED) {
    size_t index = 0;
    // Handles count from 1, so that 0 can mean no known interface: the interface at index 2 gets
    // handle 3, and GetRefTypeInfo subtracts the one again.
    t->hreftype = reference && DocsOf(*reference, &index) ? static_cast<HREFTYPE>(index + 1) : 0;
  }
}

INVOKEKIND InvokeKindOf(const Member& m) {
  switch (m.kind) {
    case Kind::Get: return INVOKE_PROPERTYGET;
    case Kind::Put: return INVOKE_PROPERTYPUT;
    case Kind::Method: break;
  }
  return INVOKE_FUNC;
}

BSTR Text(const char* s) { return AllocBstr(s ? s : ""); }

// One object per request, counted and with a private destructor, so it goes through Release and
// not through a plain delete. Its fields are set once in the constructor and only read afterwards.
class TypeInfo final : public Counted<ITypeInfo> {
 public:
  TypeInfo(REFIID iid, MemberTable table) : iid_(iid), table_(table), docs_(DocsOf(iid)) {}

  HRESULT STDMETHODCALLTYPE GetTypeAttr(TYPEATTR** out) override {
    if (!out) return E_INVALIDARG;
    // Value-initialized, so the fields not set below read as zero, among them the number of
    // variables. The caller gives it back through ReleaseTypeAttr, whose delete matches this new.
    TYPEATTR* a = new (std::nothrow) TYPEATTR{};
    if (!a) return E_OUTOFMEMORY;
    a->guid = iid_;
    a->lcid = 0x409;
    a->memidConstructor = MEMBERID_NIL;
    a->memidDestructor = MEMBERID_NIL;
    a->cbSizeInstance = sizeof(void*);
    a->typekind = TKIND_DISPATCH;
    // The same count bounds the index in GetFuncDesc, so a caller can walk from 0 to cFuncs - 1.
    a->cFuncs = static_cast<WORD>(table_.count);
    a->cImplTypes = 1;
    a->cbSizeVft = 7 * sizeof(void*);  // IDispatch's slots, as for any dispatch interface
    a->cbAlignment = sizeof(void*);
    a->wTypeFlags =
        static_cast<WORD>(TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FDISPATCHABLE | TYPEFLAG_FOLEAUTOMATION);
    a->wMajorVerNum = 1;
    a->wMinorVerNum = 0;
    a->tdescAlias.vt = VT_EMPTY;
    *out = a;
    return S_OK;
  }
  void STDMETHODCALLTYPE ReleaseTypeAttr(TYPEATTR* a) override { delete a; }

  // The dispatch view of a dual interface, as Windows gives it: a result
  // parameter becomes the function's type and leaves the parameter list.
  HRESULT STDMETHODCALLTYPE GetFuncDesc(UINT index, FUNCDESC** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    // The index is a position in the table, not a member id; a property with a getter and a putter
    // takes two positions.
    if (index >= table_.count) return TYPE_E_ELEMENTNOTFOUND;
    const Member& m = table_.begin[index];
    try {
      const std::vector<std::string> types = Split(m.signature());
      // Runs parallel to types: one entry for each type, the result included, and null where the
      // type names no interface.
      const std::vector<const IID*> refs = m.references();
      // A member with a result must list that result last in its signature, or the subtraction
      // would wrap around.
      const size_t params = types.size() - (m.retval ? 1 : 0);
      size_t nodes = 0;
      for (size_t i = 0; i < types.size(); ++i) nodes += Depth(types[i]);
      // One block, freed as one: the descriptor, its parameters, their types.
      const size_t bytes = sizeof(FUNCDESC) + params * sizeof(ELEMDESC) + nodes * sizeof(TYPEDESC);
      // For "I4,PTR R4" with a result, params is 1 and nodes is 1 + 2 = 3, so the block holds the
      // descriptor, one ELEMDESC and three TYPEDESCs. ReleaseFuncDesc frees it with one call, so
      // nothing inside may be allocated separately.
      char* block = static_cast<char*>(::operator new(bytes));
      std::memset(block, 0, bytes);
      FUNCDESC* f = reinterpret_cast<FUNCDESC*>(block);
      ELEMDESC* elems = reinterpret_cast<ELEMDESC*>(block + sizeof(FUNCDESC));
      TYPEDESC* chain = reinterpret_cast<TYPEDESC*>(block + sizeof(FUNCDESC) + params * sizeof(ELEMDESC));
      f->memid = m.id;
      f->funckind = FUNC_DISPATCH;
      f->invkind = InvokeKindOf(m);
      f->callconv = CC_STDCALL;
      f->cParams = static_cast<SHORT>(params);
      f->oVft = static_cast<SHORT>(m.vtableOffset());
      f->lprgelemdescParam = params ? elems : nullptr;
      // Whether hosts show the member is the IDL's word: hidden, restricted.
      if (const idl::Function* d = DocsOf(docs_, m)) f->wFuncFlags = static_cast<WORD>(d->funcFlags);
      for (size_t i = 0; i < params; ++i) {
        Describe(types[i], refs[i], chain);
        // Copies only the head of the chain; for a pointer, its lptdesc still leads to the later
        // nodes in the block.
        elems[i].tdesc = *chain;
        // Our Invoke reads a pointer's variable and writes the member's value
        // back into it: every pointer to a number is in and out.
        const bool byReference = types[i].compare(0, 4, "PTR ") == 0 && chain->lptdesc->vt != VT_USERDEFINED;
        // The prefix is tested first because lptdesc is set only on a pointer node. "PTR R4" comes
        // out as in and out, "PTR USERDEFINED" and "I4" as in only.
        elems[i].paramdesc.wParamFlags =
            static_cast<USHORT>(byReference ? PARAMFLAG_FIN | PARAMFLAG_FOUT : PARAMFLAG_FIN);
        // Skips the nodes just used, so that the next parameter, or the result, starts on fresh
        // ones.
        chain += Depth(types[i]);
      }
      if (m.retval) {
        // The result's pointer is implied: the function's type is what it points to.
        Describe(types.back(), refs.back(), chain);
        // A result of "PTR R4" makes the function's type VT_R4. The result type must therefore
        // start with "PTR ", or there is no node to follow.
        f->elemdescFunc.tdesc = *chain->lptdesc;
      } else {
        f->elemdescFunc.tdesc.vt = VT_VOID;
      }
      *out = f;
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }
  void STDMETHODCALLTYPE ReleaseFuncDesc(FUNCDESC* f) override { ::operator delete(f); }

  // The member's name, then its parameters' as the IDL names them. A result
  // parameter has no name in the dispatch view.
  HRESULT STDMETHODCALLTYPE GetNames(MEMBERID memid, BSTR* names, UINT max, UINT* count) override {
    if (!names || !count) return E_INVALIDARG;
    *count = 0;
    const Member* m = First(memid);
    if (!m) return TYPE_E_ELEMENTNOTFOUND;
    std::vector<const char*> all{m->name};
    if (const idl::Function* f = DocsOf(docs_, *m)) {
      // Nor has a put's value, as Windows answers it.
      const bool implied = (m->retval || m->kind == Kind::Put) && f->count;
      // A getter with two IDL parameters, the second its result, yields two names: its own and the
      // first parameter's. The count check in implied keeps this from going below zero.
      const size_t params = f->count - (implied ? 1 : 0);
      for (size_t i = 0; i < params; ++i) all.push_back(f->params[i].name);
    }
    // Writes as many names as fit, and count tells how many; a max of 0 succeeds with none.
    for (UINT i = 0; i < max && i < all.size(); ++i) {
      names[i] = Text(all[i]);
      if (!names[i]) {
        for (UINT k = 0; k < i; ++k) SysFreeString(names[k]);
        return E_OUTOFMEMORY;
      }
      *count = i + 1;
    }
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override {
    // Qualified, since this method's own name hides the free function that does the search.
    return dispatch::GetIDsOfNames(table_, names, count, ids);
  }

  HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID memid, BSTR* name, BSTR* doc, DWORD* context,
                                             BSTR* file) override {
    const char* nameText = nullptr;
    const char* docText = nullptr;
    // MEMBERID_NIL asks about the interface itself. Without IDL data the texts are empty and the
    // call still succeeds.
    if (memid == MEMBERID_NIL) {
      nameText = docs_ ? docs_->name : "";
      docText = docs_ ? docs_->help : "";
    } else {
      const Member* m = First(memid);
      if (!m) return TYPE_E_ELEMENTNOTFOUND;
      const idl::Function* f = DocsOf(docs_, *m);
      nameText = m->name;
      docText = f ? f->help : "";
    }
    if (context) *context = 0;
    if (file) *file = nullptr;
    if (name && !(*name = Text(nameText))) return E_OUTOFMEMORY;
    if (doc && !(*doc = Text(docText))) {
      if (name) {
        // Takes the name back, so that a failed call leaves the caller no string to free.
        SysFreeString(*name);
        *name = nullptr;
      }
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetRefTypeInfo(HREFTYPE ref, ITypeInfo** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    size_t count = 0;
    const idl::Interface* all = idl::Interfaces(&count);
    // Handle 0 is what Describe gives for an unresolved type, so it is refused before the
    // subtraction below.
    if (ref == 0 || ref > count) return TYPE_E_ELEMENTNOTFOUND;
    return TableTypeInfo(all[ref - 1].iid, out);
  }

  HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp** out) override { return NotHere(out); }
  HRESULT STDMETHODCALLTYPE GetVarDesc(UINT, VARDESC** out) override { return NotHere(out); }
  HRESULT STDMETHODCALLTYPE GetRefTypeOfImplType(UINT, HREFTYPE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetImplTypeFlags(UINT, INT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(void*, MEMBERID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;  // the object's own IDispatch::Invoke serves every call
  }
  HRESULT STDMETHODCALLTYPE GetDllEntry(MEMBERID, INVOKEKIND, BSTR*, BSTR*, WORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddressOfMember(MEMBERID, INVOKEKIND, void** out) override { return NotHere(out); }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID, void** out) override { return NotHere(out); }
  HRESULT STDMETHODCALLTYPE GetMops(MEMBERID, BSTR* out) override { return NotHere(out); }
  HRESULT STDMETHODCALLTYPE GetContainingTypeLib(ITypeLib** out, UINT*) override { return NotHere(out); }
  // Nothing to free, as GetVarDesc hands out no descriptor.
  void STDMETHODCALLTYPE ReleaseVarDesc(VARDESC*) override {}

 private:
  ~TypeInfo() = default;

  template <class T>
  static HRESULT NotHere(T** out) {
    // Clears the result before failing, so a caller that ignores the error does not use a stray
    // pointer.
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }

  // The first member with the id: the getter of a property whose getter
  // comes first, as in the IDL.
  const Member* First(MEMBERID memid) const {
    for (const Member* m = table_.begin; m != table_.end(); ++m)
      if (m->id == memid) return m;
    return nullptr;
  }

  IID iid_;
  // A copy of the table, but begin still points at the original members, which must outlive this
  // object.
  MemberTable table_;
  const idl::Interface* docs_;
};

}  // namespace

bool RegisterTable(REFIID iid, MemberTable (*members)()) {
  // Held across both the search and the insertion, so two threads cannot add the same IID twice.
  // The first registration stays; a later one is ignored and still returns true.
  std::lock_guard<std::mutex> hold(RegistryLock());
  for (const Registered& r : Registry())
    if (r.iid == iid) return true;
  Registry().push_back(Registered{iid, members});
  return true;
}

// Serves a caller that already has its table, with no registration needed. Each call makes a new
// object, and out is null on failure.
HRESULT TableTypeInfo(REFIID iid, const MemberTable& table, ITypeInfo** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TypeInfo* info = new (std::nothrow) TypeInfo(iid, table);
  if (!info) return E_OUTOFMEMORY;
  *out = info;
  return S_OK;
}

HRESULT TableTypeInfo(REFIID iid, ITypeInfo** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  MemberTable (*members)() = TableOf(iid);
  if (!members) return TYPE_E_ELEMENTNOTFOUND;
  return TableTypeInfo(iid, members(), out);
}

}  // namespace bmc::dispatch
