// What an offloaded call carries must load where it runs: the program's
// lru_cache functions go by value with it, and a call whose function,
// reach or arguments cannot travel intact (a reference by name to the main
// script, a drawing of matplotlib's) is known before it goes.
#pragma once

#include "monitor/monitor.hpp"

namespace kestrin::overflow::carry {

// Held on the thread that pickles an offloaded call (its trial here, and the
// client's run): while it is, an lru_cache function of the program that the
// call reaches is pickled by value, as its plain function is, instead of by a
// name that the executing process does not have. Anything else pickled
// meanwhile, and every pickling on other threads, is as without it.
struct Sending {
    Sending();
    ~Sending();
    Sending(const Sending &) = delete;
    Sending &operator=(const Sending &) = delete;
};

// Whether `obj`, pickled as the call pickles it (with the Sending above held
// by the caller where the call holds it), names nothing by reference that
// only this process has: the main script's classes and functions, in the
// pickled form and in every pickle it holds as bytes (what an object's own
// __getstate__ or __reduce__ pickled itself). Nothing is loaded here.
// Raises what pickling raises.
bool loads_there(py::handle obj);

// (class name, attribute) of the first of `values` whose copy, as its own
// pickling makes it, leaves out or resets an attribute that code of `codes`
// (a tuple of code objects: the function's and its reach's) may read of
// it, through the class's properties and methods too; None when none does.
// Raises what reading the objects raises.
py::object lost_read(py::handle codes, py::handle values);

// (class name, method name) of the first of `values` whose class's methods
// (and properties) that code of `codes` reaches by the names it uses store
// into the object itself (`self_mutates` judges each one's source); None
// when none does. Kept per code and class.
py::object changing_method(py::handle codes, py::handle values, py::handle self_mutates);

// What a call's travelled values hold of matplotlib's drawings.
enum class Drawing { none, held, unknown };

// Whether `roots`, or any object they hold (as the objects themselves hold
// it: items, attributes, closure cells and defaults of the functions among
// them, the elements of object arrays), is a matplotlib Artist: a figure,
// its axes or anything drawn on them. Such an object cannot travel and come
// back as the caller's own: loading a figure of pyplot's registers a new one
// in the loading process, and what the call draws on the copy lands on
// neither the caller's figure nor its pyplot. `unknown` when the walk met
// more objects than it takes. Nothing is looked at while matplotlib has
// not been imported; no code of the program's runs.
Drawing holds_drawing(const std::vector<py::object> &roots);

// Whether matplotlib's drawings exist in this process at all.
bool drawings_loaded();

// The paths a call's travelled values hold: `paths`, for each attribute
// name (of an instance, as its dictionary or slots hold it) and each text
// key of a dictionary that holds a text or an os.PathLike, (the holder's
// class name, or "dict", the value), first met first; `types`, the class of
// every instance (of a class written in Python) met. Walked as
// holds_drawing walks, but not into arrays (their items are data); empty
// when the walk met more objects than it takes. No code of the program's
// runs.
struct PathHolders {
    py::list types;
    py::dict paths;
    // The walk met more objects than it takes: nothing of them is told.
    bool over = false;
};
PathHolders path_holders(const std::vector<py::object> &roots);

// What a call's travelled values hold of code torch's compiler compiled.
enum class Compiled { none, held, unknown };

// Whether the walk of `held` met the context of torch's compiler, which
// every module and function it compiled holds (a compiled module's own,
// the closure of a compiled function, a module compiled in place), or what
// `classes` bind holds it (a method compiled where its class is defined).
// What the compiler makes of such code (its guards, the kernels it builds,
// the operators whose dispatch it caches, the context itself) is kept by
// the process that runs it, in tables of the library's own: run where the
// call goes, none of it can come back, and the caller's copy would not be
// the one the local call leaves. `unknown` when a walk met more objects
// than it takes; `none` while torch's compiler has not been loaded.
Compiled holds_compiled(const PathHolders &held, const std::vector<py::object> &classes);

// Whether torch's compiler has been loaded in this process at all.
bool compiler_loaded();

// (what holds the path, the function writing by it, the path) for the
// first path of `held` (or of the call's arguments `args`, `kwargs` to
// `func`) that code reached from `codes`, through the methods of
// `held.types`, writes by (a call whose callee holds one of `tokens`, or an
// open for writing); None when none does or the reach is too large to
// tell. Kept per code and classes.
py::object path_writer(py::handle codes, const PathHolders &held, py::handle tokens, py::handle func,
                       py::handle args, py::handle kwargs);

}  // namespace kestrin::overflow::carry
