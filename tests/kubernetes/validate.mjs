// node validate.mjs FILE...: checks every object in the YAML files against
// the Kubernetes API schema of the pinned kubernetes-models package, offline.
//
// Two checks per object, and any finding fails the run (status 1):
// - the package's JSON-schema validation: types, required fields, enums and
//   formats (a string where an integer belongs, a missing container name);
// - the package's type declarations, through the TypeScript compiler: an
//   object literal may hold no field its type does not declare, so a
//   misspelt field (readOnlyRootFileSystem) is found instead of being
//   dropped without a word, as the schema check alone would let it be.
// An apiVersion or kind the package does not know is a finding too, and so
// is a $(NAME) in a container's command or args that names no variable of
// its env: Kubernetes leaves such a reference as it stands, so the program
// would be started with the text "$(NAME)" as, say, its secret.
// Prints one line per object checked. Must sit beside the package's
// node_modules; writes its TypeScript input beside itself.
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";
import { parseAllDocuments } from "yaml";
import ts from "typescript";

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const findings = [];
const objects = [];

for (const file of process.argv.slice(2)) {
  for (const doc of parseAllDocuments(readFileSync(file, "utf8"))) {
    if (doc.errors.length > 0) {
      findings.push(`${file}: YAML: ${doc.errors.map((e) => e.message).join("; ")}`);
      continue;
    }
    const obj = doc.toJS();
    if (obj === null || obj === undefined) continue;
    objects.push({ file, obj, where: `${file}: ${obj.kind}/${obj.metadata?.name ?? "?"}` });
  }
}
if (objects.length === 0) findings.push("no object found in the files given");

// "apps/v1" -> kubernetes-models/apps/v1, "v1" -> kubernetes-models/v1.
const modulePath = (apiVersion) => `kubernetes-models/${apiVersion}`;

const typed = [];
for (const { obj, where } of objects) {
  if (typeof obj.apiVersion !== "string" || typeof obj.kind !== "string") {
    findings.push(`${where}: no apiVersion or kind`);
    continue;
  }
  let model;
  try {
    model = require(modulePath(obj.apiVersion))[obj.kind];
  } catch {
    model = undefined;
  }
  if (typeof model !== "function") {
    findings.push(`${where}: ${obj.apiVersion} ${obj.kind} is not a known API type`);
    continue;
  }
  try {
    new model(obj).validate();
  } catch (e) {
    findings.push(`${where}: schema: ${e.message}`);
  }
  typed.push({ obj, where });
  for (const f of unresolvedReferences(obj)) findings.push(`${where}: ${f}`);
}

// The containers of a Pod or of an object with a pod template (Deployment,
// Job, ...; a CronJob's job template holds one more level).
function podSpecs(obj) {
  const spec = obj.spec ?? {};
  if (obj.kind === "Pod") return [spec];
  if (spec.template?.spec) return [spec.template.spec];
  if (spec.jobTemplate?.spec?.template?.spec) return [spec.jobTemplate.spec.template.spec];
  return [];
}

function unresolvedReferences(obj) {
  const found = [];
  for (const pod of podSpecs(obj)) {
    for (const c of [...(pod.initContainers ?? []), ...(pod.containers ?? [])]) {
      // envFrom may bring in any name.
      if (c.envFrom?.length) continue;
      const names = new Set((c.env ?? []).map((e) => e.name));
      for (const word of [...(c.command ?? []), ...(c.args ?? [])]) {
        if (typeof word !== "string") continue;
        // "$$(" is the escape for a literal "$(".
        for (const m of word.replaceAll("$$", "").matchAll(/\$\(([^)]*)\)/g)) {
          if (!names.has(m[1])) found.push(`container ${c.name}: $(${m[1]}) names no variable of its env`);
        }
      }
    }
  }
  return found;
}

// The type check: one typed constant per object.
const source = [];
typed.forEach(({ obj }, i) => {
  source.push(`import type { I${obj.kind} as T${i} } from ${JSON.stringify(modulePath(obj.apiVersion))};`);
});
typed.forEach(({ obj }, i) => {
  source.push(`export const o${i}: T${i} = ${JSON.stringify(obj, null, 2)};`);
});
const input = join(here, "objects.ts");
writeFileSync(input, source.join("\n") + "\n");
const program = ts.createProgram([input], {
  noEmit: true,
  strict: true,
  module: ts.ModuleKind.ESNext,
  moduleResolution: ts.ModuleResolutionKind.Bundler,
  target: ts.ScriptTarget.ES2022,
  skipLibCheck: true,
  types: [],
});
const lines = source.join("\n").split("\n");
for (const d of ts.getPreEmitDiagnostics(program)) {
  const text = ts.flattenDiagnosticMessageText(d.messageText, "\n").split("\n").pop();
  let where = "objects.ts";
  if (d.file && d.start !== undefined) {
    const { line } = d.file.getLineAndCharacterOfPosition(d.start);
    // The object a line belongs to: the nearest "export const oN" above it.
    for (let l = line; l >= 0; l--) {
      const m = /^export const o(\d+):/.exec(lines[l] ?? "");
      if (m) {
        where = typed[Number(m[1])].where;
        break;
      }
    }
    where += ` (objects.ts:${line + 1})`;
  }
  findings.push(`${where}: type: ${text}`);
}

for (const { where } of objects) console.log(`checked ${where}`);
for (const f of findings) console.log(`INVALID ${f}`);
console.log(`${objects.length} objects, ${findings.length} findings`);
process.exit(findings.length === 0 ? 0 : 1);
