#!/usr/bin/env bash
# Writes the golden table of the client's Material 3 colour schemes (client/common/testdata/
# material_schemes.txt) from the reference colour library, run once by hand when the table
# must change. The library is the npm package @material/material-color-utilities at a pinned
# version, fetched with `npm pack` into a scratch folder outside the tree and checked
# against its SHA-256; nothing of it is kept. Only the table is committed.
set -euo pipefail
version=0.2.7
sha256=ba702667eed8ce947a1b76d2cc520c840b4a7a36ae5c06de21f03ab17bce972c
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../../client/common/testdata/material_schemes.txt}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "@material/material-color-utilities@$version" >/dev/null)
tarball=$work/material-material-color-utilities-$version.tgz
actual=$(sha256sum "$tarball" | cut -d' ' -f1)
if [ "$actual" != "$sha256" ]; then
  echo "oracle: $(basename "$tarball") has SHA-256 $actual, expected $sha256" >&2
  exit 1
fi
mkdir -p "$work/node_modules/@material"
tar -xzf "$tarball" -C "$work"
mv "$work/package" "$work/node_modules/@material/material-color-utilities"

cat >"$work/table.mjs" <<'JS'
import * as m from '@material/material-color-utilities';
import {SchemeRainbow} from './node_modules/@material/material-color-utilities/scheme/scheme_rainbow.js';
import {SchemeFruitSalad} from './node_modules/@material/material-color-utilities/scheme/scheme_fruit_salad.js';
const roles = ['primary', 'onPrimary', 'primaryContainer', 'onPrimaryContainer', 'inversePrimary',
  'primaryFixed', 'primaryFixedDim', 'onPrimaryFixed', 'onPrimaryFixedVariant',
  'secondary', 'onSecondary', 'secondaryContainer', 'onSecondaryContainer',
  'secondaryFixed', 'secondaryFixedDim', 'onSecondaryFixed', 'onSecondaryFixedVariant',
  'tertiary', 'onTertiary', 'tertiaryContainer', 'onTertiaryContainer',
  'tertiaryFixed', 'tertiaryFixedDim', 'onTertiaryFixed', 'onTertiaryFixedVariant',
  'error', 'onError', 'errorContainer', 'onErrorContainer',
  'background', 'onBackground', 'surface', 'onSurface', 'surfaceVariant', 'onSurfaceVariant',
  'surfaceDim', 'surfaceBright', 'surfaceContainerLowest', 'surfaceContainerLow',
  'surfaceContainer', 'surfaceContainerHigh', 'surfaceContainerHighest',
  'inverseSurface', 'inverseOnSurface', 'outline', 'outlineVariant', 'shadow', 'scrim',
  'surfaceTint'];
const variants = {
  tonalSpot: m.SchemeTonalSpot, fidelity: m.SchemeFidelity, monochrome: m.SchemeMonochrome,
  neutral: m.SchemeNeutral, vibrant: m.SchemeVibrant, expressive: m.SchemeExpressive,
  content: m.SchemeContent, rainbow: SchemeRainbow, fruitSalad: SchemeFruitSalad,
};
// Seeds as the settings store them; some carry alpha 0, which the schemes ignore.
const seeds = [0xFFD8C0C3, 0xFF795548, 0xFF03A9F4, 0xFFFFFF00, 0xFFBBC9CC, 0x00ABD397,
  0x00665390, 0x00FF0000, 0xFF000000, 0xFF6750A4];
const hex = (v) => (v >>> 0).toString(16).toUpperCase().padStart(8, '0');
const lines = ['# seed variant brightness ' + roles.join(' ')];
for (const seed of seeds) {
  for (const [name, Scheme] of Object.entries(variants)) {
    for (const dark of [false, true]) {
      const scheme = new Scheme(m.Hct.fromInt((seed | 0xFF000000) >>> 0), dark, 0);
      const values = roles.map((r) => hex(m.MaterialDynamicColors[r].getArgb(scheme)));
      lines.push([hex(seed), name, dark ? 'dark' : 'light', ...values].join(' '));
    }
  }
}
process.stdout.write(lines.join('\n') + '\n');
JS
mkdir -p "$(dirname "$out")"
(cd "$work" && node table.mjs) >"$out.tmp"
mv "$out.tmp" "$out"
echo "oracle: wrote $(($(wc -l <"$out") - 1)) schemes to $out"
