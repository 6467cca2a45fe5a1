// @vitest-environment node
// The page contract: the page's description of the commands and records (schema.ts) must agree
// with the native side's, which the build writes to contract.json from the dispatcher's command
// table and the records' own field descriptors (tests/contract/describe_native.cpp).
//
// The file is found through TW_CONTRACT_JSON (scripts/test sets it), else at build/contract.json
// of the repository. Without the file the test is skipped on a developer's machine, and fails
// when the path was given explicitly or under CI (CI=true).
import { describe, expect, it } from "vitest";

import { commands, enums, records } from "./schema";

interface NativeContract {
  commands: string[];
  records: Record<string, [string, string][]>;
  enums: Record<string, string[]>;
}

// The page's type set has no Node declarations (they would retype browser globals for every page
// module), so the few Node functions used here are typed locally.
const fsModule = "node:fs";
const { existsSync, readFileSync } = (await import(fsModule)) as {
  existsSync(path: string | URL): boolean;
  readFileSync(path: string | URL, encoding: "utf8"): string;
};
const { env } = (globalThis as unknown as { process: { env: Record<string, string | undefined> } }).process;

const explicitPath = env.TW_CONTRACT_JSON;
const path: string | URL = explicitPath || new URL("../../../build/contract.json", import.meta.url);
const required = Boolean(explicitPath) || env.CI === "true";
const present = existsSync(path);

if (present || required) {
  describe("page contract with the native side", () => {
    const load = (): NativeContract => {
      if (!present) {
        throw new Error(`${path} is missing: build the program first (make build writes it)`);
      }
      return JSON.parse(readFileSync(path, "utf8")) as NativeContract;
    };

    it("names the same 24 commands", () => {
      const native = load().commands;
      const page = Object.keys(commands);
      expect({
        onlyNative: native.filter((n) => !page.includes(n)),
        onlyPage: page.filter((n) => !native.includes(n)),
      }).toEqual({ onlyNative: [], onlyPage: [] });
      expect(native).toHaveLength(24);
    });

    it("describes every record with the native field names and kinds, in order", () => {
      const native = load().records;
      expect(Object.keys(records).sort()).toEqual(Object.keys(native).sort());
      for (const [name, fields] of Object.entries(records)) {
        expect([name, Object.entries(fields)]).toEqual([name, native[name]]);
      }
    });

    it("lists every enumeration's names in the native order", () => {
      expect(enums).toEqual(load().enums);
    });

    it("uses only kinds that the native side has", () => {
      const native = load();
      const known = (kind: string): boolean => {
        if (kind.endsWith("?")) return known(kind.slice(0, -1));
        if (kind.endsWith("[]")) return known(kind.slice(0, -2));
        return (
          ["string", "bool", "u16", "u64", "i64", "f64", "json", "null"].includes(kind) ||
          kind in native.records ||
          kind in native.enums
        );
      };
      const unknown = Object.entries(commands).flatMap(([name, entry]) =>
        [...Object.values(entry.args), entry.result].filter((k) => !known(k)).map((k) => `${name}: ${k}`),
      );
      expect(unknown).toEqual([]);
    });
  });
} else {
  it.skip(`page contract: needs ${path} (make build writes it)`, () => {});
}
