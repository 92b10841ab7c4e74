#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
"""What the installed SDK declares, read from clang's JSON syntax tree of a file that
includes every installed header, and the checking programs made from it.

  sdk_names.py AST INCLUDE_DIR addresses OUT.cpp
      a program that takes the address of every function and variable the headers declare
      at namespace scope (so each must link from the installed libraries)
  sdk_names.py AST INCLUDE_DIR print-constants OUT.cpp
      a program that prints every integral constant as "NAME VALUE"
  sdk_names.py AST INCLUDE_DIR assert-constants VALUES OUT.h
      static_asserts that every constant still has the VALUE printed above
"""
import json
import sys


def declarations(ast_path, include_dir):
    """(kind, qualified name, type, is_constant) of each namespace-scope declaration."""
    ast = json.load(open(ast_path))
    current = [None]  # clang writes a location's file only when it changes, in tree order
    found = {}

    def see(loc):
        if not isinstance(loc, dict):
            return
        for sub in ("spellingLoc", "expansionLoc"):
            see(loc.get(sub))
        if "file" in loc:
            current[0] = loc["file"]

    def visit(node, scope, at_namespace_scope):
        see(node.get("loc"))
        declared_in = current[0] or ""
        see(node.get("range", {}).get("begin"))
        see(node.get("range", {}).get("end"))
        kind = node.get("kind")
        if (at_namespace_scope and kind in ("FunctionDecl", "VarDecl") and not node.get("isImplicit")
                and declared_in.startswith(include_dir)):
            name = "::".join(scope + [node["name"]])
            qual_type = node["type"]["qualType"]
            if kind == "FunctionDecl" and not node.get("constexpr") and not node.get("consteval"):
                found[(kind, name, qual_type)] = False
            elif kind == "VarDecl" and node.get("constexpr"):
                if not any(c in qual_type for c in "*[<&") and not qual_type.startswith("const struct"):
                    found[(kind, name, qual_type)] = True
            elif kind == "VarDecl" and node.get("storageClass") == "extern":
                found[(kind, name, qual_type)] = False
        inner_scope = scope + [node.get("name", "")] if kind == "NamespaceDecl" else scope
        for child in node.get("inner", []):
            visit(child, inner_scope, kind in ("TranslationUnitDecl", "NamespaceDecl", "LinkageSpecDecl"))

    visit(ast, [], False)
    return sorted((k, n, t, c) for (k, n, t), c in found.items())


def includes(include_dir):
    import glob
    import os
    return "".join(f"#include <dormivo/{os.path.basename(h)}>\n"
                   for h in sorted(glob.glob(os.path.join(include_dir, "dormivo", "*.h"))))


def main():
    ast_path, include_dir, mode = sys.argv[1:4]
    include_dir = include_dir.rstrip("/") + "/"
    decls = declarations(ast_path, include_dir)
    head = "// Made by tests/install/sdk_names.py from the installed headers.\n" + includes(include_dir)
    if mode == "addresses":
        out = [head, "#include <cstdio>\n\nint main() {\n    int taken = 0;\n"]
        for kind, name, qual_type, constant in decls:
            if constant:
                continue
            if kind == "FunctionDecl":
                out.append(f"    {{ using T = {qual_type}; T* volatile p = &{name}; taken += p != nullptr; }}\n")
            else:
                out.append(f"    {{ auto* volatile p = &{name}; taken += p != nullptr; }}\n")
        out.append('    std::printf("%d addresses\\n", taken);\n    return 0;\n}\n')
        open(sys.argv[4], "w").write("".join(out))
    elif mode == "print-constants":
        out = [head, "#include <cstdio>\n\nint main() {\n"]
        for kind, name, qual_type, constant in decls:
            if constant:
                out.append(f'    std::printf("%s %lld\\n", "{name}", static_cast<long long>({name}));\n')
        out.append('    std::printf("TRUE %lld\\nFALSE %lld\\n", static_cast<long long>(TRUE), '
                   'static_cast<long long>(FALSE));\n    return 0;\n}\n')
        open(sys.argv[4], "w").write("".join(out))
    elif mode == "assert-constants":
        out = ["// Made by tests/install/sdk_names.py: every constant of the SDK keeps its value.\n"]
        for line in open(sys.argv[4]):
            name, value = line.split()
            out.append(f"static_assert(static_cast<long long>({name}) == {value}LL, \"{name} changed\");\n")
        open(sys.argv[5], "w").write("".join(out))
    else:
        sys.exit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
