// Checks a JSON value against a kind of schema.ts. Used by the fake bridge (to refuse arguments
// the native side would refuse, and to keep its own answers honest) and by tests; the page itself
// trusts the native side's answers.
import { commands, enums, records, type CommandName } from "./schema";

const numberKinds: Record<string, (n: number) => boolean> = {
  u16: (n) => Number.isInteger(n) && n >= 0 && n <= 0xffff,
  u64: (n) => Number.isInteger(n) && n >= 0,
  i64: (n) => Number.isInteger(n),
  f64: () => true,
};

/** Returns null when `value` is of `kind`, otherwise a text naming the first mismatch. */
export function checkKind(kind: string, value: unknown, path = "value"): string | null {
  if (kind.endsWith("?")) return value === null ? null : checkKind(kind.slice(0, -1), value, path);
  if (kind.endsWith("[]")) {
    if (!Array.isArray(value)) return `${path}: expected a list of ${kind.slice(0, -2)}`;
    for (let i = 0; i < value.length; i++) {
      const fault = checkKind(kind.slice(0, -2), value[i], `${path}[${i}]`);
      if (fault) return fault;
    }
    return null;
  }
  if (kind === "json") return null;
  if (kind === "null") return value === null ? null : `${path}: expected null`;
  if (kind === "string") return typeof value === "string" ? null : `${path}: expected a string`;
  if (kind === "bool") return typeof value === "boolean" ? null : `${path}: expected a boolean`;
  if (kind in numberKinds) {
    return typeof value === "number" && numberKinds[kind](value) ? null : `${path}: expected ${kind}`;
  }
  if (kind in enums) {
    const names: readonly string[] = enums[kind as keyof typeof enums];
    return typeof value === "string" && names.includes(value) ? null : `${path}: expected one of ${names.join(", ")}`;
  }
  if (kind in records) {
    if (typeof value !== "object" || value === null || Array.isArray(value)) return `${path}: expected ${kind}`;
    const fields: Record<string, string> = records[kind as keyof typeof records];
    for (const [name, fieldKind] of Object.entries(fields)) {
      const fault = checkKind(fieldKind, (value as Record<string, unknown>)[name] ?? null, `${path}.${name}`);
      if (fault) return fault;
    }
    return null;
  }
  return `${path}: unknown kind ${kind}`;
}

/**
 * Checks a command's argument object the way the native side reads it: every key the command
 * reads must be there (null counts as absent for optional keys), extra keys are ignored. Returns
 * the native side's error text for the first fault, or null.
 */
export function checkCommandArgs(name: CommandName, args: Record<string, unknown>): string | null {
  const argKinds: Record<string, string> = commands[name].args;
  for (const [key, kind] of Object.entries(argKinds)) {
    const prefix = `invalid args \`${key}\` for command \`${name}\`: `;
    const value = args[key];
    if (value === undefined || value === null) {
      if (kind.endsWith("?")) continue;
      if (value === undefined) return `${prefix}command ${name} missing required key ${key}`;
    }
    const fault = checkKind(kind, value, key);
    if (fault) return prefix + fault;
  }
  return null;
}
