Feature: Every write road stores the same values and refuses the same ones

  Scenario: Comprehensions, reduce and quantifiers in CREATE and SET properties
    Given an empty graph
    And having executed:
      """
      CREATE (n {l: [i IN [1, 2] | i * 2], r: reduce(s = 0, i IN [1, 2, 3] | s + i)})
      """
    And having executed:
      """
      MATCH (n) SET n.m = [i IN [1, 2] | i], n.a = any(x IN [1, 2] WHERE x > 1)
      """
    And having executed:
      """
      MATCH (n) MERGE (n)-[:T {l: [j IN [3] | j]}]->(:M {k: [j IN [4] | j]})
      """
    When executing query:
      """
      MATCH (n)-[t:T]->(m:M) RETURN n.l AS l, n.r AS r, n.m AS m, n.a AS a, t.l AS tl, m.k AS k
      """
    Then the result should be, in any order:
      | l      | r | m      | a    | tl  | k   |
      | [2, 4] | 6 | [1, 2] | true | [3] | [4] |

  Scenario Outline: A node inside a stored value is refused on every road
    Given an empty graph
    When executing query:
      """
      <query>
      """
    Then a TypeError should be raised at runtime: InvalidPropertyType
    And no side effects

    Examples:
      | query                                                   |
      | CREATE (a:A) CREATE (n:L {l: [4, a]})                   |
      | CREATE (a:A) MERGE (n:L {l: [4, a]})                    |
      | CREATE (n:H) SET n += {m: {x: n}, k: 1}                 |
      | CREATE (n:H) SET n = {k: 1, l: [n]}                     |
      | CREATE (a:A) CREATE (a)-[:T {l: [a]}]->(:B)             |
      | CREATE (a:A) MERGE (a)-[:T {l: [a]}]->(:B)              |
      | CREATE (a:A) SET a.l = [4, a]                           |
      | CREATE (a:A) MERGE (b:B) ON CREATE SET b.m = {k: a}     |
