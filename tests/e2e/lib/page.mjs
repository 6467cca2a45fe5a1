// The page's own TypeScript modules under ui/src, for tests that state what the window must show
// in the page's own terms (its number format, its translation tables). They are compiled with the
// page's TypeScript, which the build has installed, and imported from memory.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const ui = new URL("../../../ui/", import.meta.url);
const ts = createRequire(new URL("package.json", ui))("typescript");

/** Imports ui/src/<path>; the module may import types only. */
export async function pageModule(path) {
  const source = readFileSync(new URL(`src/${path}`, ui), "utf8");
  const { outputText } = ts.transpileModule(source, {
    compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 },
    fileName: path,
  });
  return import(`data:text/javascript;base64,${Buffer.from(outputText).toString("base64")}`);
}
