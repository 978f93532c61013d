#version 440
// One pass of the backdrop's Gaussian blur along `texel` (one texel of the pass's direction)
// over a copy at half the size: deviation 2.5 texels, taps up to 7 texels out. Neighbouring
// taps are read in pairs through the texture's linear filter, at the point between them
// that gives both their weights: nine reads instead of fifteen.
layout(location = 0) in vec2 qt_TexCoord0;
layout(location = 0) out vec4 fragColor;
layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float qt_Opacity;
    vec2 texel;
};
layout(binding = 1) uniform sampler2D source;

void main() {
    const float offsets[4] = float[4](1.440286, 3.363547, 5.293178, 7.0);
    const float weights[4] = float[4](0.263852, 0.122352, 0.030632, 0.003174);
    vec4 sum = texture(source, qt_TexCoord0) * 0.159981;
    for (int i = 0; i < 4; ++i) {
        vec2 d = texel * offsets[i];
        sum += (texture(source, qt_TexCoord0 + d) + texture(source, qt_TexCoord0 - d)) * weights[i];
    }
    fragColor = sum * qt_Opacity;
}
