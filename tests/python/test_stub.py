"""The type stub names exactly what the module has: its functions, exception classes, the
EngineCore methods and every parameter (names, order, which have defaults), each documented and
annotated; and it is installed beside the module for editors and type checkers."""

import ast
import inspect
import pathlib

import pytest

import _tarneldb

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUB_PATH = ROOT / "src" / "binding" / "python" / "_tarneldb.pyi"


def load_stub():
    return ast.parse(STUB_PATH.read_text(encoding="utf-8"), filename=str(STUB_PATH))


STUB = load_stub()


def stub_definitions(body):
    """Name -> node for the functions, classes and annotated names of one scope."""
    found = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            assert node.name not in found, f"{node.name} is declared twice in the stub"
            found[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            found[node.target.id] = node
    return found


MODULE_DEFS = stub_definitions(STUB.body)
ENGINE_CORE_DEFS = stub_definitions(MODULE_DEFS["EngineCore"].body)


def live_methods():
    """The methods of EngineCore's method table (no inherited object slots)."""
    methods = {}
    for name, value in vars(_tarneldb.EngineCore).items():
        if isinstance(value, staticmethod):
            methods[name] = getattr(_tarneldb.EngineCore, name)
        elif type(value).__name__ == "method_descriptor":
            methods[name] = value
    return methods


def stub_parameters(func):
    """(name, has default) of each parameter, as the stub declares them."""
    args = func.args
    assert not args.vararg and not args.kwarg and not args.kwonlyargs and not args.posonlyargs, (
        f"{func.name}: the module's methods take plain parameters only"
    )
    names = [a.arg for a in args.args]
    first_default = len(names) - len(args.defaults)
    return [(name, i >= first_default) for i, name in enumerate(names)]


def live_parameters(obj):
    """(name, has default) of each parameter, from the text signature the module stores."""
    assert obj.__text_signature__ is not None, f"{obj!r} has no text signature"
    signature = inspect.signature(obj)
    return [(p.name, p.default is not inspect.Parameter.empty) for p in signature.parameters.values()]


def is_static(func):
    return any(isinstance(d, ast.Name) and d.id == "staticmethod" for d in func.decorator_list)


def stub_all():
    [value] = [n.value for n in STUB.body if isinstance(n, ast.Assign)
               and [ast.unparse(t) for t in n.targets] == ["__all__"]]
    return ast.literal_eval(value)


def test_stub_names_exactly_the_module_exports():
    assert stub_all() == _tarneldb.__all__
    assert set(MODULE_DEFS) == set(_tarneldb.__all__)


@pytest.mark.parametrize("name", [n for n in _tarneldb.__all__ if callable(getattr(_tarneldb, n))
                                  and not isinstance(getattr(_tarneldb, n), type)])
def test_module_function_parameters(name):
    func = MODULE_DEFS[name]
    assert isinstance(func, ast.FunctionDef)
    assert stub_parameters(func) == live_parameters(getattr(_tarneldb, name))


@pytest.mark.parametrize("name", [n for n in _tarneldb.__all__
                                  if isinstance(getattr(_tarneldb, n), type)
                                  and issubclass(getattr(_tarneldb, n), BaseException)])
def test_exception_classes_and_their_bases(name):
    node = MODULE_DEFS[name]
    assert isinstance(node, ast.ClassDef)
    assert [ast.unparse(b) for b in node.bases] == [b.__name__ for b in getattr(_tarneldb, name).__bases__]


def test_engine_core_methods_are_exactly_the_live_ones():
    assert set(ENGINE_CORE_DEFS) == set(live_methods())


@pytest.mark.parametrize("name", sorted(live_methods()))
def test_engine_core_method_parameters(name):
    live = live_methods()[name]
    func = ENGINE_CORE_DEFS[name]
    assert isinstance(func, ast.FunctionDef)
    static = isinstance(vars(_tarneldb.EngineCore)[name], staticmethod)
    assert is_static(func) == static
    expected = live_parameters(live)
    if not static:
        # The text signature names the instance "$self"; inspect reports it as "self".
        assert expected[0] == ("self", False)
    assert stub_parameters(func) == expected


def every_function(tree):
    for node in ast.walk(tree):
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            yield node


@pytest.mark.parametrize("node", list(every_function(STUB)), ids=lambda n: n.name)
def test_everything_is_documented_and_typed(node):
    doc = ast.get_docstring(node)
    assert doc and "\n\n" not in doc, f"{node.name}: one paragraph of documentation"
    if isinstance(node, ast.FunctionDef):
        params = node.args.args[1:] if node.args.args and node.args.args[0].arg == "self" else node.args.args
        assert all(a.annotation is not None for a in params), f"{node.name}: every parameter typed"
        assert node.returns is not None, f"{node.name}: return type"


def test_stub_is_installed_beside_the_module():
    site = pathlib.Path(_tarneldb.__file__).parent
    source = STUB_PATH.read_bytes()
    # Editors that look beside the module, and type checkers that look for a stub package.
    assert (site / "_tarneldb.pyi").read_bytes() == source
    assert (site / "_tarneldb-stubs" / "__init__.pyi").read_bytes() == source
    assert (site / "_tarneldb-stubs" / "py.typed").exists()



def annotation_names(annotation):
    """The type names of an annotation, split at `|`: "int | None" -> ["int", "None"]."""
    return [part.strip() for part in ast.unparse(annotation).split("|")]


def integer_parameters():
    """(function, parameter) for every parameter the stub types as `int`, optional or not, so that
    a parameter added later is covered without touching this list."""
    found = []
    for scope, defs in (("", MODULE_DEFS), ("EngineCore.", ENGINE_CORE_DEFS)):
        for name, node in defs.items():
            if not isinstance(node, ast.FunctionDef):
                continue
            for arg in node.args.args:
                if arg.annotation is not None and "int" in annotation_names(arg.annotation):
                    found.append((scope + name, arg.arg))
    return found


def plain_argument(arg):
    """A value of the parameter's own type that the binding layer accepts."""
    names = annotation_names(arg.annotation)
    if "int" in names:
        return 0
    if "bool" in names:
        return False
    if "str" in names or any(n.startswith("Literal") for n in names):
        return "warn"
    return None


def test_the_stub_declares_integer_parameters():
    # A guard for the table below: it finds the parameters by the stub's way of writing `int`.
    assert {("EngineCore.open", "vector_dimension"),
            ("EngineCore.run_operational_retention", "max_collections"),
            ("EngineCore.purge_provenance_events", "before_timestamp")} <= set(integer_parameters())


@pytest.mark.parametrize("flag", [True, False])
@pytest.mark.parametrize("function, param", [pytest.param(f, p, id=f"{f}:{p}")
                                             for f, p in integer_parameters()])
def test_integer_parameters_refuse_a_bool(tmp_path, function, param, flag):
    # True is an int to the interpreter; taken as 1 it once made a retention run delete for real
    # when the caller meant dry_run=True.
    name = function.removeprefix("EngineCore.")
    node = (ENGINE_CORE_DEFS if function.startswith("EngineCore.") else MODULE_DEFS)[name]
    kwargs = {a.arg: plain_argument(a) for a in node.args.args if a.arg != "self"}
    kwargs[param] = flag
    path = tmp_path / "args.db"
    if function == "EngineCore.open":
        with pytest.raises(TypeError) as info:
            _tarneldb.EngineCore.open(**{**kwargs, "database_path": str(path)})
        assert not path.exists()
    else:
        with _tarneldb.EngineCore.open(str(path), "warn") as engine:
            with pytest.raises(TypeError) as info:
                getattr(engine, name)(**kwargs)
    assert str(info.value) == f"argument '{param}': a 'bool' is not accepted as an 'int'"
