// Sparkplug B payloads as a consumer reads them, through npm's
// sparkplug-payload: one JSON request a line on stdin, one JSON answer a line
// on stdout.
//   {"decode": "<hex>"}      -> the decoded payload
//   {"encode": {payload}}    -> {"hex": "<hex>"}
const readline = require("readline");
const sparkplug = require("sparkplug-payload").get("spBv1.0");

// Long (64-bit) values come back as objects; numbers read better in a test.
function plain(value) {
  if (value && typeof value === "object" && "low" in value && "high" in value && "unsigned" in value)
    return Number(BigInt.asUintN(64, (BigInt(value.high >>> 0) << 32n) | BigInt(value.low >>> 0)));
  if (Array.isArray(value)) return value.map(plain);
  if (value && typeof value === "object" && !Buffer.isBuffer(value)) {
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = plain(v);
    return out;
  }
  return value;
}

const lines = readline.createInterface({ input: process.stdin });
lines.on("line", (line) => {
  const request = JSON.parse(line);
  let answer;
  try {
    if ("decode" in request) answer = plain(sparkplug.decodePayload(Buffer.from(request.decode, "hex")));
    else answer = { hex: Buffer.from(sparkplug.encodePayload(request.encode)).toString("hex") };
  } catch (e) {
    answer = { error: String(e) };
  }
  process.stdout.write(JSON.stringify(answer) + "\n");
});
