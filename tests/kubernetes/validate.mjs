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
// would be started with the text "$(NAME)" as, say, its secret. So is a
// CREDENTIALS_DIRECTORY (where the program reads its secret's file) that is
// not where a Secret volume is mounted read-only for the container, or whose
// files either give others any access or cannot be read by the container's
// user (Secret files are root's: a user other than root reads them only
// through the pod's fsGroup, which the kubelet gives the files with group
// read).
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
  for (const f of unreadableCredentials(obj)) findings.push(`${where}: ${f}`);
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

function unreadableCredentials(obj) {
  const found = [];
  const octal = (m) => "0" + m.toString(8);
  for (const pod of podSpecs(obj)) {
    const volumes = new Map((pod.volumes ?? []).map((v) => [v.name, v]));
    for (const c of [...(pod.initContainers ?? []), ...(pod.containers ?? [])]) {
      const env = (c.env ?? []).find((e) => e.name === "CREDENTIALS_DIRECTORY");
      if (!env) continue;
      const where = `container ${c.name}: CREDENTIALS_DIRECTORY`;
      if (typeof env.value !== "string") {
        found.push(`${where} is no plain value`);
        continue;
      }
      const dir = env.value.replace(/\/+$/, "");
      const mount = (c.volumeMounts ?? []).find((m) => m.mountPath.replace(/\/+$/, "") === dir);
      if (!mount) {
        found.push(`${where} ${env.value} is where no volume is mounted`);
        continue;
      }
      if (mount.readOnly !== true) found.push(`${where}: the volume at ${env.value} is not mounted read-only`);
      const secret = volumes.get(mount.name)?.secret;
      if (!secret) {
        found.push(`${where}: ${mount.name} at ${env.value} is no Secret volume`);
        continue;
      }
      if (secret.items && !secret.items.some((i) => i.path === "master-secret")) {
        found.push(`${where}: the Secret volume ${mount.name} holds no file master-secret`);
      }
      const user = c.securityContext?.runAsUser ?? pod.securityContext?.runAsUser;
      const fsGroup = pod.securityContext?.fsGroup;
      const defaultMode = secret.defaultMode ?? 0o644;
      for (const mode of new Set([defaultMode, ...(secret.items ?? []).map((i) => i.mode ?? defaultMode)])) {
        // With fsGroup the kubelet adds group read to every file.
        const effective = fsGroup === undefined ? mode : mode | 0o440;
        if ((effective & 0o007) !== 0) {
          found.push(`${where}: the Secret volume ${mount.name} gives others access (mode ${octal(effective)})`);
        }
        const readable = user === 0 ? (effective & 0o400) !== 0 : fsGroup !== undefined && (effective & 0o040) !== 0;
        if (!readable) {
          found.push(`${where}: the container's user (${user ?? "the image's"}) cannot read the Secret volume ${mount.name}'s files (mode ${octal(effective)}, owner root${fsGroup === undefined ? ", no fsGroup" : `, group ${fsGroup}`})`);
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
