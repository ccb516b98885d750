Feature: Query texts the lexer and parser refuse or take

  Scenario: A flat chain of 300 ORs is not nesting
    Given an empty graph
    When executing query:
      """
      UNWIND [5, 299, 300] AS x RETURN x, x = 0 OR x = 1 OR x = 2 OR x = 3 OR x = 4 OR x = 5 OR x = 6 OR x = 7 OR x = 8 OR x = 9 OR x = 10 OR x = 11 OR x = 12 OR x = 13 OR x = 14 OR x = 15 OR x = 16 OR x = 17 OR x = 18 OR x = 19 OR x = 20 OR x = 21 OR x = 22 OR x = 23 OR x = 24 OR x = 25 OR x = 26 OR x = 27 OR x = 28 OR x = 29 OR x = 30 OR x = 31 OR x = 32 OR x = 33 OR x = 34 OR x = 35 OR x = 36 OR x = 37 OR x = 38 OR x = 39 OR x = 40 OR x = 41 OR x = 42 OR x = 43 OR x = 44 OR x = 45 OR x = 46 OR x = 47 OR x = 48 OR x = 49 OR x = 50 OR x = 51 OR x = 52 OR x = 53 OR x = 54 OR x = 55 OR x = 56 OR x = 57 OR x = 58 OR x = 59 OR x = 60 OR x = 61 OR x = 62 OR x = 63 OR x = 64 OR x = 65 OR x = 66 OR x = 67 OR x = 68 OR x = 69 OR x = 70 OR x = 71 OR x = 72 OR x = 73 OR x = 74 OR x = 75 OR x = 76 OR x = 77 OR x = 78 OR x = 79 OR x = 80 OR x = 81 OR x = 82 OR x = 83 OR x = 84 OR x = 85 OR x = 86 OR x = 87 OR x = 88 OR x = 89 OR x = 90 OR x = 91 OR x = 92 OR x = 93 OR x = 94 OR x = 95 OR x = 96 OR x = 97 OR x = 98 OR x = 99 OR x = 100 OR x = 101 OR x = 102 OR x = 103 OR x = 104 OR x = 105 OR x = 106 OR x = 107 OR x = 108 OR x = 109 OR x = 110 OR x = 111 OR x = 112 OR x = 113 OR x = 114 OR x = 115 OR x = 116 OR x = 117 OR x = 118 OR x = 119 OR x = 120 OR x = 121 OR x = 122 OR x = 123 OR x = 124 OR x = 125 OR x = 126 OR x = 127 OR x = 128 OR x = 129 OR x = 130 OR x = 131 OR x = 132 OR x = 133 OR x = 134 OR x = 135 OR x = 136 OR x = 137 OR x = 138 OR x = 139 OR x = 140 OR x = 141 OR x = 142 OR x = 143 OR x = 144 OR x = 145 OR x = 146 OR x = 147 OR x = 148 OR x = 149 OR x = 150 OR x = 151 OR x = 152 OR x = 153 OR x = 154 OR x = 155 OR x = 156 OR x = 157 OR x = 158 OR x = 159 OR x = 160 OR x = 161 OR x = 162 OR x = 163 OR x = 164 OR x = 165 OR x = 166 OR x = 167 OR x = 168 OR x = 169 OR x = 170 OR x = 171 OR x = 172 OR x = 173 OR x = 174 OR x = 175 OR x = 176 OR x = 177 OR x = 178 OR x = 179 OR x = 180 OR x = 181 OR x = 182 OR x = 183 OR x = 184 OR x = 185 OR x = 186 OR x = 187 OR x = 188 OR x = 189 OR x = 190 OR x = 191 OR x = 192 OR x = 193 OR x = 194 OR x = 195 OR x = 196 OR x = 197 OR x = 198 OR x = 199 OR x = 200 OR x = 201 OR x = 202 OR x = 203 OR x = 204 OR x = 205 OR x = 206 OR x = 207 OR x = 208 OR x = 209 OR x = 210 OR x = 211 OR x = 212 OR x = 213 OR x = 214 OR x = 215 OR x = 216 OR x = 217 OR x = 218 OR x = 219 OR x = 220 OR x = 221 OR x = 222 OR x = 223 OR x = 224 OR x = 225 OR x = 226 OR x = 227 OR x = 228 OR x = 229 OR x = 230 OR x = 231 OR x = 232 OR x = 233 OR x = 234 OR x = 235 OR x = 236 OR x = 237 OR x = 238 OR x = 239 OR x = 240 OR x = 241 OR x = 242 OR x = 243 OR x = 244 OR x = 245 OR x = 246 OR x = 247 OR x = 248 OR x = 249 OR x = 250 OR x = 251 OR x = 252 OR x = 253 OR x = 254 OR x = 255 OR x = 256 OR x = 257 OR x = 258 OR x = 259 OR x = 260 OR x = 261 OR x = 262 OR x = 263 OR x = 264 OR x = 265 OR x = 266 OR x = 267 OR x = 268 OR x = 269 OR x = 270 OR x = 271 OR x = 272 OR x = 273 OR x = 274 OR x = 275 OR x = 276 OR x = 277 OR x = 278 OR x = 279 OR x = 280 OR x = 281 OR x = 282 OR x = 283 OR x = 284 OR x = 285 OR x = 286 OR x = 287 OR x = 288 OR x = 289 OR x = 290 OR x = 291 OR x = 292 OR x = 293 OR x = 294 OR x = 295 OR x = 296 OR x = 297 OR x = 298 OR x = 299 AS hit
      """
    Then the result should be, in order:
      | x   | hit   |
      | 5   | true  |
      | 299 | true  |
      | 300 | false |

  Scenario: A flat chain of 300 ANDs is not nesting either
    Given an empty graph
    When executing query:
      """
      UNWIND [5, 300] AS x RETURN x, x <> 0 AND x <> 1 AND x <> 2 AND x <> 3 AND x <> 4 AND x <> 5 AND x <> 6 AND x <> 7 AND x <> 8 AND x <> 9 AND x <> 10 AND x <> 11 AND x <> 12 AND x <> 13 AND x <> 14 AND x <> 15 AND x <> 16 AND x <> 17 AND x <> 18 AND x <> 19 AND x <> 20 AND x <> 21 AND x <> 22 AND x <> 23 AND x <> 24 AND x <> 25 AND x <> 26 AND x <> 27 AND x <> 28 AND x <> 29 AND x <> 30 AND x <> 31 AND x <> 32 AND x <> 33 AND x <> 34 AND x <> 35 AND x <> 36 AND x <> 37 AND x <> 38 AND x <> 39 AND x <> 40 AND x <> 41 AND x <> 42 AND x <> 43 AND x <> 44 AND x <> 45 AND x <> 46 AND x <> 47 AND x <> 48 AND x <> 49 AND x <> 50 AND x <> 51 AND x <> 52 AND x <> 53 AND x <> 54 AND x <> 55 AND x <> 56 AND x <> 57 AND x <> 58 AND x <> 59 AND x <> 60 AND x <> 61 AND x <> 62 AND x <> 63 AND x <> 64 AND x <> 65 AND x <> 66 AND x <> 67 AND x <> 68 AND x <> 69 AND x <> 70 AND x <> 71 AND x <> 72 AND x <> 73 AND x <> 74 AND x <> 75 AND x <> 76 AND x <> 77 AND x <> 78 AND x <> 79 AND x <> 80 AND x <> 81 AND x <> 82 AND x <> 83 AND x <> 84 AND x <> 85 AND x <> 86 AND x <> 87 AND x <> 88 AND x <> 89 AND x <> 90 AND x <> 91 AND x <> 92 AND x <> 93 AND x <> 94 AND x <> 95 AND x <> 96 AND x <> 97 AND x <> 98 AND x <> 99 AND x <> 100 AND x <> 101 AND x <> 102 AND x <> 103 AND x <> 104 AND x <> 105 AND x <> 106 AND x <> 107 AND x <> 108 AND x <> 109 AND x <> 110 AND x <> 111 AND x <> 112 AND x <> 113 AND x <> 114 AND x <> 115 AND x <> 116 AND x <> 117 AND x <> 118 AND x <> 119 AND x <> 120 AND x <> 121 AND x <> 122 AND x <> 123 AND x <> 124 AND x <> 125 AND x <> 126 AND x <> 127 AND x <> 128 AND x <> 129 AND x <> 130 AND x <> 131 AND x <> 132 AND x <> 133 AND x <> 134 AND x <> 135 AND x <> 136 AND x <> 137 AND x <> 138 AND x <> 139 AND x <> 140 AND x <> 141 AND x <> 142 AND x <> 143 AND x <> 144 AND x <> 145 AND x <> 146 AND x <> 147 AND x <> 148 AND x <> 149 AND x <> 150 AND x <> 151 AND x <> 152 AND x <> 153 AND x <> 154 AND x <> 155 AND x <> 156 AND x <> 157 AND x <> 158 AND x <> 159 AND x <> 160 AND x <> 161 AND x <> 162 AND x <> 163 AND x <> 164 AND x <> 165 AND x <> 166 AND x <> 167 AND x <> 168 AND x <> 169 AND x <> 170 AND x <> 171 AND x <> 172 AND x <> 173 AND x <> 174 AND x <> 175 AND x <> 176 AND x <> 177 AND x <> 178 AND x <> 179 AND x <> 180 AND x <> 181 AND x <> 182 AND x <> 183 AND x <> 184 AND x <> 185 AND x <> 186 AND x <> 187 AND x <> 188 AND x <> 189 AND x <> 190 AND x <> 191 AND x <> 192 AND x <> 193 AND x <> 194 AND x <> 195 AND x <> 196 AND x <> 197 AND x <> 198 AND x <> 199 AND x <> 200 AND x <> 201 AND x <> 202 AND x <> 203 AND x <> 204 AND x <> 205 AND x <> 206 AND x <> 207 AND x <> 208 AND x <> 209 AND x <> 210 AND x <> 211 AND x <> 212 AND x <> 213 AND x <> 214 AND x <> 215 AND x <> 216 AND x <> 217 AND x <> 218 AND x <> 219 AND x <> 220 AND x <> 221 AND x <> 222 AND x <> 223 AND x <> 224 AND x <> 225 AND x <> 226 AND x <> 227 AND x <> 228 AND x <> 229 AND x <> 230 AND x <> 231 AND x <> 232 AND x <> 233 AND x <> 234 AND x <> 235 AND x <> 236 AND x <> 237 AND x <> 238 AND x <> 239 AND x <> 240 AND x <> 241 AND x <> 242 AND x <> 243 AND x <> 244 AND x <> 245 AND x <> 246 AND x <> 247 AND x <> 248 AND x <> 249 AND x <> 250 AND x <> 251 AND x <> 252 AND x <> 253 AND x <> 254 AND x <> 255 AND x <> 256 AND x <> 257 AND x <> 258 AND x <> 259 AND x <> 260 AND x <> 261 AND x <> 262 AND x <> 263 AND x <> 264 AND x <> 265 AND x <> 266 AND x <> 267 AND x <> 268 AND x <> 269 AND x <> 270 AND x <> 271 AND x <> 272 AND x <> 273 AND x <> 274 AND x <> 275 AND x <> 276 AND x <> 277 AND x <> 278 AND x <> 279 AND x <> 280 AND x <> 281 AND x <> 282 AND x <> 283 AND x <> 284 AND x <> 285 AND x <> 286 AND x <> 287 AND x <> 288 AND x <> 289 AND x <> 290 AND x <> 291 AND x <> 292 AND x <> 293 AND x <> 294 AND x <> 295 AND x <> 296 AND x <> 297 AND x <> 298 AND x <> 299 AS miss
      """
    Then the result should be, in order:
      | x   | miss  |
      | 5   | false |
      | 300 | true  |

  Scenario: A chain of ORs keeps its nulls and its first true
    Given an empty graph
    When executing query:
      """
      RETURN null OR false OR null AS a, false OR null OR true AS b, true OR 1 / 0 = 1 OR null AS c,
             true AND null AND false AS d, null AND true AND null AS e
      """
    Then the result should be, in order:
      | a    | b    | c    | d     | e    |
      | null | true | true | false | null |

  Scenario Outline: A field terminator is one ASCII character
    Given an empty graph
    When executing query:
      """
      LOAD CSV FROM 'rows.csv' AS r FIELDTERMINATOR '<terminator>' RETURN r
      """
    Then a SyntaxError should be raised at compile time: *

    Examples:
      | terminator |
      | é          |
      | ab         |
      | €          |
