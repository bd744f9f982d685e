"""A short tour of what the _tarneldb module offers."""
import logging

import _tarneldb as t

logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s")

print(f"_tarneldb {t.__version__}")
print("exports:", ", ".join(t.__all__))
print("a new id:    ", t.new_id())
print("a new row id:", t.new_row_id())
print("tokenizer presets:")
for name, tokenizer in sorted(t.list_tokenizer_presets().items()):
    print(f"  {name:26} {tokenizer}")
print("exception classes:", ", ".join(
    n for n in t.__all__ if isinstance(getattr(t, n), type) and issubclass(getattr(t, n), t.TarnelError)))
