"""The guide's Python example is the example file the tests run, so that
the text cannot drift from code that works."""
import os
import re

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")


def test_guide_block_is_the_example():
    guide = open(os.path.join(ROOT, "docs", "guide.md"), encoding="utf-8").read()
    example = open(os.path.join(ROOT, "python", "examples", "echo.py"), encoding="utf-8").read()
    blocks = re.findall(r"^```python\n(.*?)^```$", guide, re.M | re.S)
    assert blocks, "no Python block in docs/guide.md"
    assert blocks[0] == example[example.index("import ipc"):]
